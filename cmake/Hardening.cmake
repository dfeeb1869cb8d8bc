# Debian's hardening flags (dpkg-buildflags with hardening=+all) for everything built here:
# stack protector, format checks, and relocations made read-only once bound at start.
# Executables are position-independent by the compiler's default.
add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
add_link_options(LINKER:-z,relro LINKER:-z,now)
# glibc's checked string and memory functions need the optimiser, and the sanitizers check the
# same things their own way: the sanitised Debug test tree goes without.
if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug" AND NOT TARNWICK_SANITIZE)
  add_compile_definitions(_FORTIFY_SOURCE=2)
endif()
