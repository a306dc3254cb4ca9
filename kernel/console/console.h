// Text output: string sinks, the console line, the simulation log and the fatal stop.
#pragma once

#include <stdarg.h>

#include "types.h"

extern "C" {

int vsprintf(char *dest, const char *format, va_list args);
int vsnprintf(char *dest, size_t size, const char *format, va_list args);
int sprintf(char *dest, const char *format, ...);
int snprintf(char *dest, size_t size, const char *format, ...);

// One call, one simulation-log line of at most 254 characters.
void log_vprintf(const char *format, va_list args);
void log_printf(const char *format, ...);

int vprintf(const char *format, va_list args);
int printf(const char *format, ...);
int puts(const char *s);
int putchar(int c);
int console_putbyte(int c);
void console_putbytes(const char *bytes, int length);

[[noreturn]] void panic(const char *format, ...);

} // extern "C"
