# Shared description of the kernel sources, used by the image build (kernel/) and the
# 32-bit host build of the unit tests (tests/unit/).

set(PAGEPOKE_KERNEL_DIR ${CMAKE_SOURCE_DIR}/kernel)

file(GLOB_RECURSE PAGEPOKE_KERNEL_SOURCES CONFIGURE_DEPENDS
     ${PAGEPOKE_KERNEL_DIR}/*.cpp ${PAGEPOKE_KERNEL_DIR}/*.S)

# The portable part of the kernel: every C++ file outside boot/ and payload/. Machine
# instructions live only in .S files, so these compile unchanged for the host.
set(PAGEPOKE_KERNEL_PORTABLE_SOURCES ${PAGEPOKE_KERNEL_SOURCES})
list(FILTER PAGEPOKE_KERNEL_PORTABLE_SOURCES INCLUDE REGEX "\\.cpp$")
list(FILTER PAGEPOKE_KERNEL_PORTABLE_SOURCES EXCLUDE REGEX "/kernel/(boot|payload)/")

# Every kernel source knows its own path relative to kernel/, without the extension
# ("lmm/lmm_free"): assertion messages print it.
function(pagepoke_set_source_paths)
  foreach(src IN LISTS ARGN)
    file(RELATIVE_PATH rel ${PAGEPOKE_KERNEL_DIR} ${src})
    string(REGEX REPLACE "\\.[^./]+$" "" rel "${rel}")
    set_property(SOURCE ${src} APPEND PROPERTY COMPILE_DEFINITIONS "KERNEL_SOURCE_PATH=\"${rel}\"")
  endforeach()
endfunction()
