// The sinks behind the output functions of console/console.h: their records, their
// put-character callbacks and the console line. Only console/ and the tests need them.
#pragma once

#include "types.h"

#define CONSOLE_LINE_SIZE 1024 // at most 1023 characters and the terminator
#define PRINTF_CHUNK_SIZE 128
#define LOG_LINE_FORMAT_SIZE 255 // at most 254 characters and the terminator

extern "C" {

// One per string-formatting call, on the caller's stack.
struct string_sink {
    char *cursor;   // where the next character goes
    uint32_t count; // characters produced so far, stored or not
    uint32_t limit; // characters that may be stored; all ones means no limit
};

// One per vprintf call, on its stack.
struct printf_chunk {
    char buf[PRINTF_CHUNK_SIZE + 1]; // one more byte, so that a full chunk can be terminated
    uint32_t count;                  // characters held, 0 to 128
};

void string_sink_put(void *sink, int c);
void printf_chunk_put(void *chunk, int c);
void printf_chunk_flush(struct printf_chunk *chunk);

// The console line: filled by console_putbyte, logged and emptied at every '\n'.
extern char console_line[CONSOLE_LINE_SIZE];
extern char *console_line_cursor;

} // extern "C"
