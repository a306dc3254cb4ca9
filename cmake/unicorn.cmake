# Unicorn 2.1.1, unpacked by scripts/install-unicorn.sh into .deps/ of this tree (Debian 12's
# own 2.0.1 does not translate through page tables). The target unicorn::unicorn carries the
# header and the static library of the same package: the shared one exports some 24,000
# symbols that the dynamic loader resolves at every start of every program (about 10 ms of
# the 15 ms an `hvsim --version` took), where a static link resolves them once.
set(PAGEPOKE_UNICORN_ROOT ${CMAKE_SOURCE_DIR}/.deps/unicorn-2.1.1/root/usr
    CACHE PATH "Root of the unpacked Unicorn 2.1.1 packages (include/ and lib/)")
find_path(PAGEPOKE_UNICORN_INCLUDE unicorn/unicorn.h
          PATHS ${PAGEPOKE_UNICORN_ROOT}/include NO_DEFAULT_PATH REQUIRED)
find_file(PAGEPOKE_UNICORN_ARCHIVE libunicorn.a
          PATHS ${PAGEPOKE_UNICORN_ROOT}/lib/x86_64-linux-gnu NO_DEFAULT_PATH REQUIRED)
file(STRINGS ${PAGEPOKE_UNICORN_INCLUDE}/unicorn/unicorn.h unicorn_api
     REGEX "^#define UC_API_(MAJOR|MINOR) ")
if(NOT unicorn_api MATCHES "UC_API_MAJOR 2" OR NOT unicorn_api MATCHES "UC_API_MINOR 1")
  message(FATAL_ERROR "${PAGEPOKE_UNICORN_INCLUDE} is not Unicorn 2.1 (${unicorn_api}); "
                      "run scripts/install-unicorn.sh")
endif()
if(NOT TARGET unicorn::unicorn)
  find_package(Threads REQUIRED)
  add_library(unicorn::unicorn STATIC IMPORTED GLOBAL)
  set_target_properties(unicorn::unicorn PROPERTIES
    IMPORTED_LOCATION ${PAGEPOKE_UNICORN_ARCHIVE}
    INTERFACE_LINK_LIBRARIES "Threads::Threads;m"
    INTERFACE_INCLUDE_DIRECTORIES ${PAGEPOKE_UNICORN_INCLUDE})
endif()
