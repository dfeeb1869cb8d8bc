# Two Debian packages through CPack: tarnwick (the app) and tarnwick-board (the server).
# scripts/package builds them from a Release build; the version is project()'s.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnwick)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The tarnwick developers")
set(CPACK_PACKAGE_CONTACT "The tarnwick developers <tarnwick@quillfen.com>")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_SOURCE_DIR}/dist)
set(CPACK_COMPONENTS_ALL app board)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)

set(CPACK_DEBIAN_APP_PACKAGE_NAME tarnwick)
set(CPACK_DEBIAN_APP_PACKAGE_SECTION vcs)
set(CPACK_COMPONENT_APP_DESCRIPTION
    "stoplight in the panel for files your teammates change too\n\
tarnwick watches the working copy of a git repository, reports the paths you\n\
have changed (never their contents) to your team's board server, and shows in\n\
the panel whether teammates are changing the same files.")
# git is run, not linked; the keyring is reached over D-Bus.
set(CPACK_DEBIAN_APP_PACKAGE_DEPENDS "git")
set(CPACK_DEBIAN_APP_PACKAGE_RECOMMENDS "gnome-keyring | keepassxc")

set(CPACK_DEBIAN_BOARD_PACKAGE_NAME tarnwick-board)
set(CPACK_DEBIAN_BOARD_PACKAGE_SECTION net)
set(CPACK_COMPONENT_BOARD_DESCRIPTION
    "board server of tarnwick\n\
tarnwick-board keeps a team's projects, members, invites and latest reports of\n\
changed paths for the tarnwick app, and serves a read-only web board. Comes\n\
with a sandboxed systemd service, tarnwick-board.service.")
# Maintainer scripts and conffiles, as packaging/CMakeLists.txt lists them per package.
get_property(app_control GLOBAL PROPERTY TARNWICK_CONTROL_EXTRA_APP)
get_property(board_control GLOBAL PROPERTY TARNWICK_CONTROL_EXTRA_BOARD)
set(CPACK_DEBIAN_APP_PACKAGE_CONTROL_EXTRA ${app_control})
set(CPACK_DEBIAN_BOARD_PACKAGE_CONTROL_EXTRA ${board_control})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
