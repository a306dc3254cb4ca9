// libFuzzer over the program loader: any bytes either load as an image whose segments keep
// their promises, or are refused with an InputError; nothing else may happen.
#include <cstddef>
#include <cstdint>

#include "hvsim/engine/elf_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    try {
        hvsim::ElfImage image = hvsim::ElfImage::parse({data, size}, "fuzz");
        uint64_t end = 0;
        for (const hvsim::ElfSegment &s : image.segments()) {
            if (s.filesz > s.memsz || s.bytes.size() != s.filesz ||
                uint64_t(s.paddr) + s.memsz > (1ull << 32))
                __builtin_trap();
            end = std::max<uint64_t>(end, uint64_t(s.paddr) + s.memsz);
        }
        if (image.segments().empty() || end != image.end_address())
            __builtin_trap();
        (void)image.describe(image.entry());
        (void)image.symbol("start");
    } catch (const hvsim::InputError &) {
    }
    return 0;
}
