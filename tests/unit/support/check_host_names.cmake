# cmake -DNM=nm -DARCHIVE=libkernel_host.a -P check_host_names.cmake
# Fails when the host archive defines one of the C library's names that the kernel also
# uses, or lacks the kernel_ name that replaces it.
set(names printf vprintf puts putchar sprintf snprintf vsprintf vsnprintf strlen strchr strtok
          memcpy bcopy)
execute_process(COMMAND ${NM} --defined-only -g ${ARCHIVE} OUTPUT_VARIABLE symbols
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${ARCHIVE}")
endif()
set(failures "")
foreach(name IN LISTS names)
  if(symbols MATCHES "[0-9a-f]+ [TWDB] ${name}\n")
    string(APPEND failures " defines ${name};")
  endif()
  if(NOT symbols MATCHES "[0-9a-f]+ T kernel_${name}\n")
    string(APPEND failures " lacks kernel_${name};")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "kernel_host:${failures}")
endif()
list(LENGTH names n)
message(STATUS "kernel_host defines the ${n} shared routines under kernel_ names only")
