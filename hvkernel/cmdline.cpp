// The command line: guestmem=SIZE, frames=N, maxvaddr=A, hvbug=NAME (repeatable),
// hvbug=list. Each word is one of these, or refused when it only looks like one (a word
// beginning with "hv" that holds a '=', or with one of the other names but not followed by
// '='), or left for others.
#include "console/console.h"
#include "hvk.h"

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

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// Whether the word begins with prefix, letters in either case.
bool begins_like(const char *s, const char *prefix) {
    while (*prefix != 0)
        if (lower(*s++) != *prefix++)
            return false;
    return true;
}

bool has_equals(const char *s) {
    for (; *s != 0; ++s)
        if (*s == '=')
            return true;
    return false;
}

// A word that is none of ours but that a reader takes for one: misspelt (hvbg=stale-tlb,
// guestmemory=1M, frames:3) or in the wrong case (HVBUG=stale-tlb). The kernel's path,
// which QEMU and GRUB put first, holds no '=' however it is named.
bool looks_like_ours(const char *word) {
    if (begins_like(word, "hv") && has_equals(word))
        return true;
    static const char *const names[] = {"guestmem", "frames", "maxvaddr"};
    for (const char *name : names)
        if (begins_like(word, name))
            return true;
    return false;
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

bool hvk_parse_cmdline(const char *cmdline, hvk_config *config, char *why, size_t why_size) {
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
        const bool cut = n >= sizeof word;
        for (size_t i = 0; i < n && i + 1 < sizeof word; ++i)
            word[i] = p[i];
        word[cut ? sizeof word - 1 : n] = 0;
        p += n;
        if (cut) {
            // Too long for any of ours; refused only when it reads as one.
            if (looks_like_ours(word)) {
                snprintf(why, why_size,
                         "hvkernel: %.40s...: not a word of hvkernel's (%u "
                         "characters)",
                         word, uint32_t(n));
                return false;
            }
            continue;
        }

        const char *v;
        if (starts_with(word, "guestmem=", &v)) {
            if (!hvk_parse_number(v, &config->guestmem, true) || config->guestmem < X86_PAGE_SIZE ||
                config->guestmem % X86_PAGE_SIZE != 0) {
                snprintf(why, why_size,
                         "hvkernel: guestmem=%s: a size in whole 4 KiB frames (32M, 0x2000000)", v);
                return false;
            }
            config->guestmem_given = true;
        } else if (starts_with(word, "frames=", &v)) {
            if (!hvk_parse_number(v, &config->frames, false)) {
                snprintf(why, why_size, "hvkernel: frames=%s: not a number", v);
                return false;
            }
            config->frames_given = true;
        } else if (starts_with(word, "maxvaddr=", &v)) {
            if (!hvk_parse_number(v, &config->maxvaddr, false)) {
                snprintf(why, why_size, "hvkernel: maxvaddr=%s: not a number", v);
                return false;
            }
        } else if (starts_with(word, "hvbug=", &v)) {
            if (same(v, "list")) {
                config->list_bugs = true;
                continue;
            }
            const hv_bug_text *b = hv_bug_lookup(v);
            if (b == nullptr) {
                snprintf(why, why_size, "hvkernel: hvbug=%s: no such bug (hvbug=list)", v);
                return false;
            }
            config->bugs |= hvk_bug_bit(b->bug);
        } else if (looks_like_ours(word)) {
            snprintf(why, why_size,
                     "hvkernel: %s: not a word of hvkernel's (guestmem=SIZE, frames=N, "
                     "maxvaddr=A, hvbug=NAME, hvbug=list)",
                     word);
            return false;
        }
    }
    if (config->maxvaddr > HVK_MAXVADDR_LIMIT) {
        snprintf(why, why_size,
                 "hvkernel: maxvaddr=0x%08x reaches into the hypervisor's area at 0x%08x",
                 config->maxvaddr, HVK_AREA);
        return false;
    }
    if (config->maxvaddr < HVK_MAXVADDR_LEAST) {
        snprintf(why, why_size,
                 "hvkernel: maxvaddr=0x%08x leaves the guest less than the low 16 MiB (the "
                 "least is 0x%08x)",
                 config->maxvaddr, HVK_MAXVADDR_LEAST);
        return false;
    }
    return true;
}
