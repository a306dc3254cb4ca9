// vprintf and printf: the engine's output gathered in a 128-character chunk and handed to
// the console a line or a chunk at a time.
#include "console/console.h"
#include "console/sinks.h"
#include "format/format.h"

extern "C" {

void printf_chunk_flush(struct printf_chunk *chunk) {
    for (uint32_t i = 0; i < chunk->count; ++i)
        putchar(static_cast<signed char>(chunk->buf[i]));
    chunk->count = 0;
}

// A '\n' hands the held characters and the line end to puts; the extra byte after the
// 128th keeps room for the terminator. A zero byte or a full chunk goes out at once.
void printf_chunk_put(void *p, int c) {
    auto *chunk = static_cast<printf_chunk *>(p);
    if (c == '\n') {
        chunk->buf[chunk->count] = 0;
        puts(chunk->buf);
        chunk->count = 0;
    } else if (c == 0 || chunk->count == PRINTF_CHUNK_SIZE) {
        printf_chunk_flush(chunk);
        putchar(c);
    } else {
        chunk->buf[chunk->count++] = static_cast<char>(c);
    }
}

int vprintf(const char *format, va_list args) {
    // Only the count is set: clearing the buffer would cost a memset call in the image.
    printf_chunk chunk;
    chunk.count = 0;
    _doformat(format, args, 0, printf_chunk_put, &chunk);
    if (chunk.count != 0)
        printf_chunk_flush(&chunk);
    return 0;
}

int printf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    return 0;
}

} // extern "C"
