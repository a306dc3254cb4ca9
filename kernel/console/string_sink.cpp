// The string sinks: the engine's output into a caller's buffer, cut at a limit but always
// counted in full.
#include "console/console.h"
#include "console/sinks.h"
#include "format/format.h"

namespace {

constexpr uint32_t no_limit = 0xFFFFFFFFu;

} // namespace

extern "C" {

void string_sink_put(void *p, int c) {
    auto *sink = static_cast<string_sink *>(p);
    if (sink->limit == no_limit || sink->count < sink->limit)
        *sink->cursor++ = static_cast<char>(c);
    ++sink->count;
}

int vsprintf(char *dest, const char *format, va_list args) {
    string_sink sink{dest, 0, no_limit};
    _doformat(format, args, 0, string_sink_put, &sink);
    *sink.cursor = 0;
    return static_cast<int>(sink.count);
}

// The cursor never passes dest + size - 1, so the terminator always fits. A size of 0
// leaves no room even for it: nothing is stored, and the count is still returned.
int vsnprintf(char *dest, size_t size, const char *format, va_list args) {
    string_sink sink{dest, 0, size == 0 ? 0 : static_cast<uint32_t>(size - 1)};
    _doformat(format, args, 0, string_sink_put, &sink);
    if (size != 0)
        *sink.cursor = 0;
    return static_cast<int>(sink.count);
}

int sprintf(char *dest, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const int n = vsprintf(dest, format, args);
    va_end(args);
    return n;
}

int snprintf(char *dest, size_t size, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(dest, size, format, args);
    va_end(args);
    return n;
}

} // extern "C"
