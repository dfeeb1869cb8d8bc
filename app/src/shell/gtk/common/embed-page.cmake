# Copies the settings page into the build tree for embedding, with the one line
#   const DEFAULT_URL = "...";
# of main.js set to BOARD_URL, so that the page and the backend name the same hosted board.
# Usage: cmake -DPAGE_DIR=... -DOUT_DIR=... -DBOARD_URL=... -P embed-page.cmake
if(BOARD_URL MATCHES "[\"\\\\\n<>]" OR BOARD_URL STREQUAL "")
  message(FATAL_ERROR "TARNWICK_BOARD_URL must be a plain origin, got: '${BOARD_URL}'")
endif()

file(READ ${PAGE_DIR}/main.js script)
# The semicolon stays out of the counted match: CMake would split a list element on it.
set(pattern "const DEFAULT_URL = \"[^\"\n]*\"")
string(REGEX MATCHALL "${pattern}" found "${script}")
list(LENGTH found count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "app/page/main.js must hold exactly one line `const DEFAULT_URL = \"...\";` (found ${count})")
endif()
string(REGEX REPLACE "${pattern}" "const DEFAULT_URL = \"${BOARD_URL}\"" script "${script}")

file(MAKE_DIRECTORY ${OUT_DIR})
file(WRITE ${OUT_DIR}/main.js "${script}")
file(COPY_FILE ${PAGE_DIR}/index.html ${OUT_DIR}/index.html)
