// Ends the renaming of support/kernel_names.h: test code sees the host's names again and
// reaches the kernel's routines as kernel_printf, kernel_strlen ...
#undef printf
#undef vprintf
#undef puts
#undef putchar
#undef sprintf
#undef snprintf
#undef vsprintf
#undef vsnprintf
#undef strlen
#undef strchr
#undef strtok
#undef memcpy
#undef bcopy
