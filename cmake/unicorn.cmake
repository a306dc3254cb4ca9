# Unicorn 2.1.1, unpacked by scripts/install-unicorn.sh into .deps/ of this tree (Debian 12's
# own 2.0.1 does not translate through page tables). The target unicorn::unicorn carries the
# header and the shared library, with the library's folder in the programs' RPATH.
set(PAGEPOKE_UNICORN_ROOT ${CMAKE_SOURCE_DIR}/.deps/unicorn-2.1.1/root/usr
    CACHE PATH "Root of the unpacked Unicorn 2.1.1 packages (include/ and lib/)")
find_path(PAGEPOKE_UNICORN_INCLUDE unicorn/unicorn.h
          PATHS ${PAGEPOKE_UNICORN_ROOT}/include NO_DEFAULT_PATH REQUIRED)
find_file(PAGEPOKE_UNICORN_LIBRARY libunicorn.so.2
          PATHS ${PAGEPOKE_UNICORN_ROOT}/lib/x86_64-linux-gnu NO_DEFAULT_PATH REQUIRED)
file(STRINGS ${PAGEPOKE_UNICORN_INCLUDE}/unicorn/unicorn.h unicorn_api
     REGEX "^#define UC_API_(MAJOR|MINOR) ")
if(NOT unicorn_api MATCHES "UC_API_MAJOR 2" OR NOT unicorn_api MATCHES "UC_API_MINOR 1")
  message(FATAL_ERROR "${PAGEPOKE_UNICORN_INCLUDE} is not Unicorn 2.1 (${unicorn_api}); "
                      "run scripts/install-unicorn.sh")
endif()
if(NOT TARGET unicorn::unicorn)
  add_library(unicorn::unicorn SHARED IMPORTED GLOBAL)
  set_target_properties(unicorn::unicorn PROPERTIES
    IMPORTED_LOCATION ${PAGEPOKE_UNICORN_LIBRARY}
    IMPORTED_NO_SONAME OFF
    INTERFACE_INCLUDE_DIRECTORIES ${PAGEPOKE_UNICORN_INCLUDE})
endif()
