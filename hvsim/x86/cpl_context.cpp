#include "hvsim/x86/cpl_context.h"

#include <fmt/format.h>

#include <cstring>
#include <vector>

namespace hvsim::x86 {
namespace {

// The processor state's start as the engine keeps it (64-bit target_ulong): sixteen
// general registers, EIP, EFLAGS, three condition-code words, cc_op and df, then hflags
// (CPL in its low two bits), hflags2 and the six segment caches (selector, base, limit,
// flags: 24 bytes each, ES CS SS DS FS GS).
constexpr size_t off_eip = 128, off_eflags = 136, off_hflags = 176, off_segs = 184;
constexpr size_t seg_size = 24, seg_cs = 1, seg_ss = 2;

struct SegCache {
    uint32_t selector, pad;
    uint64_t base;
    uint32_t limit, flags;
};
static_assert(sizeof(SegCache) == seg_size);

template <typename T> T get(const uint8_t *p, size_t at) {
    T v;
    std::memcpy(&v, p + at, sizeof v);
    return v;
}
template <typename T> void put(uint8_t *p, size_t at, T v) {
    std::memcpy(p + at, &v, sizeof v);
}

SegCache cache_of(uint16_t selector, uint64_t raw) {
    Descriptor d = decode_descriptor(raw);
    return SegCache{selector, 0, d.base, d.limit, uint32_t(raw >> 32)};
}

} // namespace

bool set_cpl_by_context(Machine &m, unsigned cpl, uint16_t cs, uint64_t code, uint16_t ss,
                        uint64_t stack, std::string &why) {
    uc_engine *uc = m.uc();
    uc_context *ctx = nullptr;
    if (uc_context_alloc(uc, &ctx) != UC_ERR_OK) {
        why = "cannot allocate an engine context";
        return false;
    }
    struct Free {
        uc_context *c;
        ~Free() { uc_context_free(c); }
    } free_ctx{ctx};
    // Distinct values in EAX and ECX locate the registers within the blob.
    const uint32_t eax = m.reg(UC_X86_REG_EAX), ecx = m.reg(UC_X86_REG_ECX);
    m.set_reg(UC_X86_REG_EAX, 0x5AFE1A11), m.set_reg(UC_X86_REG_ECX, 0x5AFE2C22);
    const uc_err saved = uc_context_save(uc, ctx);
    m.set_reg(UC_X86_REG_EAX, eax), m.set_reg(UC_X86_REG_ECX, ecx);
    if (saved != UC_ERR_OK) {
        why = "the engine could not save its context";
        return false;
    }
    auto *blob = reinterpret_cast<uint8_t *>(ctx);
    const size_t size = uc_context_size(uc);
    size_t regs = 0; // the context's own header comes first: not 8-byte aligned
    for (size_t at = 0; at + off_segs + 6 * seg_size <= size; at += 4)
        if (get<uint64_t>(blob, at) == 0x5AFE1A11 && get<uint64_t>(blob, at + 8) == 0x5AFE2C22) {
            regs = at;
            break;
        }
    const uint32_t cur_cs = m.reg(UC_X86_REG_CS), cur_ss = m.reg(UC_X86_REG_SS);
    if (!regs || get<uint64_t>(blob, regs + off_eip) != m.eip() ||
        // (the arithmetic flags live in the condition-code words: IF and IOPL are checked)
        (uint32_t(get<uint64_t>(blob, regs + off_eflags)) ^ m.reg(UC_X86_REG_EFLAGS)) & 0x3200 ||
        get<uint32_t>(blob, regs + off_segs + seg_cs * seg_size) != cur_cs ||
        get<uint32_t>(blob, regs + off_segs + seg_ss * seg_size) != cur_ss ||
        (get<uint32_t>(blob, regs + off_hflags) & 3) != (cur_cs & 3)) {
        why = "the engine's saved context is not laid out as expected";
        return false;
    }
    put<uint64_t>(blob, regs, eax);
    put<uint64_t>(blob, regs + 8, ecx);
    const uint32_t hflags = get<uint32_t>(blob, regs + off_hflags);
    put<uint32_t>(blob, regs + off_hflags, (hflags & ~3u) | cpl);
    put(blob, regs + off_segs + seg_cs * seg_size, cache_of(cs, code));
    put(blob, regs + off_segs + seg_ss * seg_size, cache_of(ss, stack));
    if (uc_context_restore(uc, ctx) != UC_ERR_OK) {
        why = "the engine refused the context";
        return false;
    }
    return true;
}

} // namespace hvsim::x86
