# Shared description of the kernel sources, used by the image build (kernel/) and the
# 32-bit host build of the unit tests (tests/unit/).

set(PAGEPOKE_KERNEL_DIR ${CMAKE_SOURCE_DIR}/kernel)

file(GLOB_RECURSE PAGEPOKE_KERNEL_SOURCES CONFIGURE_DEPENDS
     ${PAGEPOKE_KERNEL_DIR}/*.cpp ${PAGEPOKE_KERNEL_DIR}/*.S)

# The support layer that the image and the hypervisor kernel (hvkernel/) share: format
# engine, console and log, panic, memory manager and heap, strings, simulator calls and the
# x86 helpers. The rest (boot/, multiboot/, payload/, hv/ and entry.cpp) is the image's.
set(PAGEPOKE_SUPPORT_SOURCES ${PAGEPOKE_KERNEL_SOURCES})
list(FILTER PAGEPOKE_SUPPORT_SOURCES INCLUDE
     REGEX "/kernel/(console|format|lmm|malloc|sim|string|x86)/")

# The portable part of the kernel: every C++ file outside boot/ and payload/. Machine
# instructions live only in .S files, so these compile unchanged for the host.
set(PAGEPOKE_KERNEL_PORTABLE_SOURCES ${PAGEPOKE_KERNEL_SOURCES})
list(FILTER PAGEPOKE_KERNEL_PORTABLE_SOURCES INCLUDE REGEX "\\.cpp$")
list(FILTER PAGEPOKE_KERNEL_PORTABLE_SOURCES EXCLUDE REGEX "/kernel/(boot|payload)/")
# The paging test's one pure routine, portable and tested on the host.
list(APPEND PAGEPOKE_KERNEL_PORTABLE_SOURCES ${PAGEPOKE_KERNEL_DIR}/payload/reverse_elements.cpp)

# hvkernel's pieces that need no machine of their own (the command line, the bug table, the
# ELF loader, the guest block's clearing, its log), tested on the host with the kernel code.
set(HVKERNEL_DIR ${CMAKE_SOURCE_DIR}/hvkernel)
set(HVKERNEL_PORTABLE_SOURCES ${HVKERNEL_DIR}/bugs.cpp ${HVKERNEL_DIR}/cmdline.cpp
    ${HVKERNEL_DIR}/elf_load.cpp ${HVKERNEL_DIR}/guest_memory.cpp ${HVKERNEL_DIR}/hvk_log.cpp)

# Every kernel source knows its own path relative to kernel/, without the extension
# ("lmm/lmm_free"): assertion messages print it.
function(pagepoke_set_source_paths)
  pagepoke_set_source_paths_under(${PAGEPOKE_KERNEL_DIR} ${ARGN})
endfunction()

# The same relative to another tree: BASE, then the sources.
function(pagepoke_set_source_paths_under base)
  foreach(src IN LISTS ARGN)
    file(RELATIVE_PATH rel ${base} ${src})
    string(REGEX REPLACE "\\.[^./]+$" "" rel "${rel}")
    set_property(SOURCE ${src} APPEND PROPERTY COMPILE_DEFINITIONS "KERNEL_SOURCE_PATH=\"${rel}\"")
  endforeach()
endfunction()

# Freestanding i386 code for the image and for the small guest programs of the tests.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-resource-dir
                OUTPUT_VARIABLE PAGEPOKE_CLANG_RESOURCE_DIR OUTPUT_STRIP_TRAILING_WHITESPACE)
set(PAGEPOKE_BUILTINS ${PAGEPOKE_CLANG_RESOURCE_DIR}/lib/linux/libclang_rt.builtins-i386.a)
find_program(LD_LLD ld.lld)

set(PAGEPOKE_I386_FLAGS
    --target=i386-unknown-none-elf -march=i686 -ffreestanding -fno-builtin -nostdlib
    -fno-pic -fno-pie -fno-stack-protector -mno-red-zone -mgeneral-regs-only
    -fno-asynchronous-unwind-tables -fno-unwind-tables
    -O2 -g)
set(PAGEPOKE_I386_CXX_FLAGS
    -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit -nostdinc++)

# pagepoke_i386_objects(NAME n SOURCES ... [INCLUDES ...]) compiles freestanding i386
# objects into the object library n.
function(pagepoke_i386_objects)
  cmake_parse_arguments(arg "" "NAME" "SOURCES;INCLUDES" ${ARGN})
  add_library(${arg_NAME} OBJECT ${arg_SOURCES})
  target_include_directories(${arg_NAME} PRIVATE ${arg_INCLUDES})
  target_compile_options(${arg_NAME} PRIVATE ${PAGEPOKE_I386_FLAGS}
                         $<$<COMPILE_LANGUAGE:CXX>:${PAGEPOKE_I386_CXX_FLAGS}>)
  target_link_libraries(${arg_NAME} PRIVATE pagepoke_warnings)
endfunction()

# pagepoke_i386_executable(NAME n OUTPUT path LINKER_SCRIPT ld SOURCES ... [INCLUDES ...]
#                          [LIBRARIES objlib ...] [LINK_ORDER object-file ...])
# builds a statically linked i386 ELF with ld.lld (the clang driver would hand an i386 link
# to gcc) and clang's i386 builtins for 64-bit division. LIBRARIES are object libraries
# linked after the program's own objects; LINK_ORDER, when given, is the exact list of
# object files handed to the linker instead (the order decides the layout).
function(pagepoke_i386_executable)
  cmake_parse_arguments(arg "" "NAME;OUTPUT;LINKER_SCRIPT" "SOURCES;INCLUDES;LIBRARIES;LINK_ORDER"
                        ${ARGN})
  if(NOT LD_LLD OR NOT EXISTS ${PAGEPOKE_BUILTINS})
    message(FATAL_ERROR "ld.lld and clang's i386 builtins (${PAGEPOKE_BUILTINS}) are needed")
  endif()
  pagepoke_i386_objects(NAME ${arg_NAME}_objs SOURCES ${arg_SOURCES} INCLUDES ${arg_INCLUDES})
  set(objects $<TARGET_OBJECTS:${arg_NAME}_objs>)
  set(depends ${arg_NAME}_objs $<TARGET_OBJECTS:${arg_NAME}_objs>)
  foreach(lib IN LISTS arg_LIBRARIES)
    list(APPEND objects $<TARGET_OBJECTS:${lib}>)
    list(APPEND depends ${lib} $<TARGET_OBJECTS:${lib}>)
  endforeach()
  if(arg_LINK_ORDER)
    set(objects ${arg_LINK_ORDER})
  endif()
  get_filename_component(out_dir ${arg_OUTPUT} DIRECTORY)
  add_custom_command(
    OUTPUT ${arg_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
    COMMAND ${LD_LLD} -m elf_i386 -static -nostdlib --no-pie -T ${arg_LINKER_SCRIPT}
            -Map=${arg_OUTPUT}.map -o ${arg_OUTPUT} ${objects} ${PAGEPOKE_BUILTINS}
    DEPENDS ${depends} ${arg_LINKER_SCRIPT}
    COMMAND_EXPAND_LISTS
    COMMENT "Linking ${arg_OUTPUT}")
  add_custom_target(${arg_NAME} ALL DEPENDS ${arg_OUTPUT})
endfunction()

# GoogleTest for the 64-bit host programs (the reference machine's tests, the system tests).
# The 32-bit unit tests build their own GoogleTest from source, whose target names would
# shadow find_package(GTest)'s, so the 64-bit side links Debian's archives by path.
function(pagepoke_gtest64 target)
  find_library(GTEST64_LIB gtest REQUIRED)
  find_library(GTEST64_MAIN_LIB gtest_main REQUIRED)
  find_library(GMOCK64_LIB gmock REQUIRED)
  find_package(Threads REQUIRED)
  target_link_libraries(${target} PRIVATE ${GMOCK64_LIB} ${GTEST64_MAIN_LIB} ${GTEST64_LIB}
                        Threads::Threads)
endfunction()
