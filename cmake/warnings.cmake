# The one warning set of the project: every host program and library links
# pagepoke_warnings privately, and the freestanding i386 objects (kernel.cmake) link it too,
# so a warning added here reaches all of them.
add_library(pagepoke_warnings INTERFACE)
target_compile_options(pagepoke_warnings INTERFACE -Wall -Wextra -Werror)
