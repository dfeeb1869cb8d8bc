# With TARNWICK_SANITIZE every target is built with ASan and UBSan, and UBSan findings abort.
if(TARNWICK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
