// Delivery in real-address mode (CR0.PE clear): through the vector table at IDTR's base,
// 4-byte entries of offset and segment. The processor pushes FLAGS, CS and IP on SS:SP (16
// bits each, SP wrapping within its segment), clears IF, TF and AC, and enters the entry; no
// error code is pushed. A vector past IDTR's limit raises #GP, which past the limit too ends
// as a double fault and then a triple fault (the processor shuts down).
#include <fmt/format.h>

#include "hvsim/x86/x86_delivery.h"
#include "hvsim/x86/x86_records.h"

namespace hvsim::x86 {

constexpr uint32_t eflags_ac = 1u << 18;

Delivery deliver_real_mode(Machine &m, uint32_t vector) {
    Delivery d;
    uc_x86_mmr idtr{};
    if (!m.engine_ok(uc_reg_read(m.uc(), UC_X86_REG_IDTR, &idtr), "uc_reg_read")) {
        d.why = "the vector table register cannot be read";
        return d;
    }
    if (vector * 4 + 3 > idtr.limit) {
        d.fault = Fault{13, std::nullopt};
        d.why = fmt::format("vector {} lies outside the vector table (limit 0x{:x})", vector,
                            idtr.limit);
        return d;
    }
    uint16_t entry[2] = {};
    if (!m.read_phys(uint64_t(idtr.base) + vector * 4, entry, sizeof entry)) {
        d.why = fmt::format("the vector table entry of vector {} lies outside memory", vector);
        return d;
    }
    const uint32_t eflags = m.reg(UC_X86_REG_EFLAGS);
    const uint32_t esp = m.reg(UC_X86_REG_ESP);
    const uint32_t ss_base = (m.reg(UC_X86_REG_SS) & 0xFFFF) << 4;
    const uint16_t frame[3] = {uint16_t(m.eip()), uint16_t(m.reg(UC_X86_REG_CS)),
                               uint16_t(eflags)}; // from its lowest address up
    const uint16_t sp = uint16_t(esp - 6);
    for (unsigned i = 0; i < 3; ++i)
        if (!m.write_phys(ss_base + uint16_t(sp + 2 * i), &frame[i], 2)) {
            d.why = fmt::format("the stack at 0x{:05x} lies outside memory",
                                ss_base + uint16_t(sp + 2 * i));
            return d;
        }
    uint64_t cs = entry[1];
    if (uc_reg_write(m.uc(), UC_X86_REG_CS, &cs) != UC_ERR_OK) {
        d.why = fmt::format("cannot load CS 0x{:04x}", entry[1]);
        return d;
    }
    m.set_reg(UC_X86_REG_ESP, (esp & 0xFFFF0000u) | sp);
    m.set_reg(UC_X86_REG_EFLAGS, eflags & ~(eflags_if | eflags_tf | eflags_ac));
    m.set_reg(UC_X86_REG_EIP, entry[0]);
    d.delivered = true;
    return d;
}

} // namespace hvsim::x86
