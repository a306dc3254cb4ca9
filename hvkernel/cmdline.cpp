// The command line: guestmem=SIZE, frames=N, maxvaddr=A, hvbug=NAME (repeatable),
// hvbug=list. Each word is one of these or not ours.
#include "console/console.h"
#include "hvk.h"
#include "hvk_log.h"

namespace {

bool starts_with(const char *s, const char *prefix, const char **rest) {
    while (*prefix != 0)
        if (*s++ != *prefix++)
            return false;
    *rest = s;
    return true;
}

bool same(const char *a, const char *b) {
    while (*a != 0 && *a == *b)
        ++a, ++b;
    return *a == *b;
}

} // namespace

bool hvk_parse_number(const char *text, uint32_t *value, bool size_suffixes) {
    uint64_t v = 0;
    uint32_t base = 10;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text += 2;
    }
    const char *digits = text;
    for (;; ++text) {
        char c = *text;
        uint32_t d;
        if (c >= '0' && c <= '9')
            d = uint32_t(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = uint32_t(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = uint32_t(c - 'A' + 10);
        else
            break;
        v = v * base + d;
        if (v > 0xFFFFFFFFull)
            return false;
    }
    if (text == digits)
        return false;
    if (size_suffixes && *text != 0 && text[1] == 0) {
        uint32_t shift = *text == 'K' || *text == 'k'   ? 10
                         : *text == 'M' || *text == 'm' ? 20
                         : *text == 'G' || *text == 'g' ? 30
                                                        : 0;
        if (shift == 0)
            return false;
        v <<= shift;
        ++text;
    }
    if (*text != 0 || v > 0xFFFFFFFFull)
        return false;
    *value = uint32_t(v);
    return true;
}

bool hvk_parse_cmdline(const char *cmdline, hvk_config *config) {
    char word[128];
    const char *p = cmdline;
    while (*p != 0) {
        while (*p == ' ')
            ++p;
        size_t n = 0;
        while (p[n] != 0 && p[n] != ' ')
            ++n;
        if (n == 0)
            break;
        if (n >= sizeof word) {
            p += n;
            continue;
        }
        for (size_t i = 0; i < n; ++i)
            word[i] = p[i];
        word[n] = 0;
        p += n;

        const char *v;
        if (starts_with(word, "guestmem=", &v)) {
            if (!hvk_parse_number(v, &config->guestmem, true) || config->guestmem < 4096 ||
                config->guestmem % 4096 != 0) {
                hvk_log("hvkernel: guestmem=%s: a size in whole 4 KiB frames (32M, 0x2000000)", v);
                return false;
            }
        } else if (starts_with(word, "frames=", &v)) {
            if (!hvk_parse_number(v, &config->frames, false)) {
                hvk_log("hvkernel: frames=%s: not a number", v);
                return false;
            }
            config->frames_given = true;
        } else if (starts_with(word, "maxvaddr=", &v)) {
            if (!hvk_parse_number(v, &config->maxvaddr, false)) {
                hvk_log("hvkernel: maxvaddr=%s: not a number", v);
                return false;
            }
        } else if (starts_with(word, "hvbug=", &v)) {
            if (same(v, "list")) {
                config->list_bugs = true;
                continue;
            }
            bool found = false;
            for (const hvk_bug_info &b : hvk_bug_table)
                if (same(v, b.name)) {
                    config->bugs |= b.bug;
                    found = true;
                }
            if (!found) {
                hvk_log("hvkernel: hvbug=%s: no such bug (hvbug=list)", v);
                return false;
            }
        }
    }
    if (config->maxvaddr > HVK_MAXVADDR_LIMIT) {
        hvk_log("hvkernel: maxvaddr=0x%08x reaches into the hypervisor's area at 0x%08x",
                config->maxvaddr, HVK_AREA);
        return false;
    }
    if (config->maxvaddr < HVK_MAXVADDR_LEAST) {
        hvk_log("hvkernel: maxvaddr=0x%08x leaves the guest less than the low 16 MiB (the "
                "least is 0x%08x)",
                config->maxvaddr, HVK_MAXVADDR_LEAST);
        return false;
    }
    return true;
}
