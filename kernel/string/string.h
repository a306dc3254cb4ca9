// String and memory routines: the image links no library, so it carries its own.
#pragma once

#include "types.h"

extern "C" {

size_t strlen(const char *s);
// The terminator is part of the string: strchr(s, 0) finds it. Bytes compare as signed
// chars widened to int.
char *strchr(const char *s, int c);
// One saved position for every caller: one tokenization at a time.
char *strtok(char *s, const char *delim);
// Both copy overlapping ranges safely; see string/memcpy.cpp for the exact rules.
void *memcpy(void *dest, const void *src, size_t n);
void bcopy(const void *src, void *dest, size_t n);

} // extern "C"
