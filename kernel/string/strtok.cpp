#include "string/string.h"

namespace {

// Where the next strtok(nullptr, ...) continues; null once a string is used up.
char *strtok_saved;

// The set's terminator is left out: leading delimiters never swallow the string's end.
bool is_delimiter(char c, const char *delim) {
    for (; *delim != 0; ++delim)
        if (c == *delim)
            return true;
    return false;
}

// The set's terminator is included, so the string's end also ends a token.
bool ends_token(char c, const char *delim) {
    for (;; ++delim) {
        if (c == *delim)
            return true;
        if (*delim == 0)
            return false;
    }
}

} // namespace

extern "C" char *strtok(char *s, const char *delim) {
    if (s == nullptr) {
        s = strtok_saved;
        if (s == nullptr)
            return nullptr;
    }
    while (is_delimiter(*s, delim))
        ++s;
    if (*s == 0) {
        strtok_saved = nullptr;
        return nullptr;
    }
    char *token = s;
    do
        ++s;
    while (!ends_token(*s, delim));
    if (*s == 0) {
        strtok_saved = nullptr;
    } else {
        *s = 0;
        strtok_saved = s + 1;
    }
    return token;
}
