// Loading the guest image (elf_load.h).
#include "elf_load.h"

#include "console/console.h"
#include "string/string.h"

namespace {

// Copies an ELF executable's loadable segments to their physical addresses in the guest block. The
// file header is validated first, then the program headers are walked twice: pass 0 only checks,
// pass 1 prepares, copies and zero-fills. A bad later segment therefore leaves the block
// untouched, and *entry is set only on success.
struct elf32_header {
    uint8_t ident[16];
    uint16_t type, machine;
    uint32_t version, entry, phoff, shoff, flags;
    uint16_t ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
struct elf32_program_header {
    uint32_t type, offset, vaddr, paddr, filesz, memsz, flags, align;
};
// Both structs are filled by memcpy straight from the file, so a field added or resized would
// shift every one after it.
static_assert(sizeof(elf32_header) == 52 && __builtin_offsetof(elf32_header, entry) == 24);
static_assert(__builtin_offsetof(elf32_header, phnum) == 44);
static_assert(sizeof(elf32_program_header) == 32);

constexpr uint16_t et_exec = 2, em_386 = 3;
constexpr uint32_t pt_load = 1;

} // namespace

hvk_elf_result hvk_elf_load(const uint8_t *image, uint32_t size, uint8_t *block,
                            uint32_t block_size, void (*prepare)(uint32_t phys, uint32_t bytes),
                            uint32_t *entry, char *line, size_t line_size) {
    elf32_header h;
    const bool header = size >= sizeof h;
    if (header)
        memcpy(&h, image, sizeof h);
    // When the module is too short h is unset, and !header must come first to keep it from being
    // read. The table's end is summed in 64 bits: phoff 0xFFFFFFF0 plus one 32-byte entry would
    // wrap to 0x10 and pass.
    if (!header || h.ident[0] != 0x7F || h.ident[1] != 'E' || h.ident[2] != 'L' ||
        h.ident[3] != 'F' || h.ident[4] != 1 /* 32-bit */ || h.ident[5] != 1 /* LSB */ ||
        h.type != et_exec || h.machine != em_386 || h.phentsize != sizeof(elf32_program_header) ||
        uint64_t(h.phoff) + uint64_t(h.phnum) * sizeof(elf32_program_header) > size) {
        snprintf(line, line_size,
                 "hvkernel: module 0 (%u bytes) is not a 32-bit i386 ELF executable", size);
        return hvk_elf_result::not_i386_executable;
    }
    // Every segment is checked before any is copied.
    for (int pass = 0; pass < 2; ++pass)
        for (uint32_t i = 0; i < h.phnum; ++i) {
            elf32_program_header p;
            memcpy(&p, image + h.phoff + i * sizeof p, sizeof p);
            if (p.type != pt_load)
                continue;
            // filesz may not exceed memsz, since only memsz is measured against the block below
            // while filesz bytes are copied.
            if (uint64_t(p.offset) + p.filesz > size || p.filesz > p.memsz) {
                snprintf(line, line_size,
                         "hvkernel: module 0 is not a 32-bit i386 ELF executable (segment %u "
                         "lies outside the file)",
                         i);
                return hvk_elf_result::not_i386_executable;
            }
            // Placement goes by paddr, not vaddr; a segment ending exactly at block_size fits.
            if (uint64_t(p.paddr) + p.memsz > block_size) {
                snprintf(line, line_size,
                         "hvkernel: module 0 does not fit in guest memory: segment %u at "
                         "0x%08x, 0x%x bytes, guestmem 0x%x bytes",
                         i, p.paddr, p.memsz, block_size);
                return hvk_elf_result::does_not_fit;
            }
            if (pass == 1) {
                prepare(p.paddr, p.memsz);
                memcpy(block + p.paddr, image + p.offset, p.filesz);
                for (uint32_t b = p.filesz; b < p.memsz; ++b)
                    block[p.paddr + b] = 0;
            }
        }
    *entry = h.entry;
    return hvk_elf_result::ok;
}
