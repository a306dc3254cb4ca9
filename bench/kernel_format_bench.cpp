// Formats a fixed mix of log-style lines with the kernel's vsnprintf and with the host C
// library's, in the same run, and prints the time per line of each and their ratio. The
// mix uses only conversions on which the two agree, so both produce the same text.
#include <chrono>
#include <cstdio>
#include <cstring>

#include "support/kernel.h"

namespace {

using vsnprintf_fn = int (*)(char *, size_t, const char *, va_list);

int format_line(vsnprintf_fn fn, char *buf, size_t size, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const int n = fn(buf, size, format, args);
    va_end(args);
    return n;
}

// One round of the mix: nine lines like those a paging test and its start-up log.
int one_round(vsnprintf_fn fn, unsigned i) {
    char buf[255];
    int total = 0;
    total += format_line(fn, buf, sizeof buf, "Well, here I am!");
    total += format_line(fn, buf, sizeof buf, "page %u of %u at %#010x", i & 1023, 1024u,
                         0x66800000u + ((i & 1023) << 12));
    total += format_line(fn, buf, sizeof buf, "marker %08x read back %08x", i * 2654435761u,
                         i * 2654435761u);
    total += format_line(fn, buf, sizeof buf, "%s:%u: failed assertion `%s'", "lmm/lmm_free", 74u,
                         "(vm_offset_t)node >= (vm_offset_t)prev + prev->size");
    total += format_line(fn, buf, sizeof buf, "frames %d, pool %llu bytes, flags %o",
                         -3 + int(i & 7), static_cast<unsigned long long>(i) << 20, 0755u);
    total += format_line(fn, buf, sizeof buf, "[%-12s] %5d %+d % d", "write pass", 42, 7, 9);
    total += format_line(fn, buf, sizeof buf, "%.5s|%10.3s|%c%c", "truncated", "abcdef", 'o', 'k');
    total += format_line(fn, buf, sizeof buf, "%s",
                         "a long line of plain text with no conversions at all in it");
    total += format_line(fn, buf, sizeof buf, "%lld %llx", -1234567890123ll, 0x123456789abcdefull);
    return total;
}

constexpr int lines_per_round = 9;

double ns_per_line(vsnprintf_fn fn, unsigned rounds, long long &checksum) {
    const auto start = std::chrono::steady_clock::now();
    for (unsigned i = 0; i < rounds; ++i)
        checksum += one_round(fn, i);
    const auto stop = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(stop - start).count() /
           (double(rounds) * lines_per_round);
}

bool same_text(unsigned i) {
    char a[255], b[255];
    const char *format = "page %u of %u at %#010x %s %5d %lld";
    const int na = format_line(kernel_vsnprintf, a, sizeof a, format, i, 1024u, i << 12, "x", -5,
                               -1234567890123ll);
    const int nb =
        format_line(vsnprintf, b, sizeof b, format, i, 1024u, i << 12, "x", -5, -1234567890123ll);
    return na == nb && std::strcmp(a, b) == 0;
}

} // namespace

int main() {
    if (!same_text(77)) {
        std::fprintf(stderr, "the two formatters disagree on the benchmark's text\n");
        return 1;
    }
    constexpr unsigned rounds = 200000;
    long long checksum = 0;
    // One warm-up pass each, then the measured passes, alternating so that neither side
    // gets a systematically warmer cache.
    ns_per_line(kernel_vsnprintf, rounds / 10, checksum);
    ns_per_line(vsnprintf, rounds / 10, checksum);
    const double ours = ns_per_line(kernel_vsnprintf, rounds, checksum);
    const double libc = ns_per_line(vsnprintf, rounds, checksum);

    std::printf("format mix: %u rounds of %d lines (checksum %lld)\n", rounds, lines_per_round,
                checksum);
    std::printf("  kernel vsnprintf   %8.1f ns/line\n", ours);
    std::printf("  host libc vsnprintf %7.1f ns/line\n", libc);
    std::printf("  ratio kernel/libc  %8.2f\n", ours / libc);
    return 0;
}
