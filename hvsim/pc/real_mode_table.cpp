#include "hvsim/pc/real_mode_table.h"

#include <cstring>

namespace hvsim {
namespace {

// 16-bit code, assembled by hand; each ends in IRET (0xCF), which restores FLAGS.
// push bp; mov bp, sp; or byte [bp+6], 1 (CF in the pushed FLAGS); pop bp; mov ah, 0x86
constexpr uint8_t not_supported[] = {0x55, 0x89, 0xE5, 0x80, 0x4E, 0x06,
                                     0x01, 0x5D, 0xB4, 0x86, 0xCF};
// push ax; mov al, 0x20; out 0x20, al (non-specific EOI, master); pop ax
constexpr uint8_t master_eoi[] = {0x50, 0xB0, 0x20, 0xE6, 0x20, 0x58, 0xCF};
// push ax; mov al, 0x20; out 0xA0, al; out 0x20, al (slave, then master); pop ax
constexpr uint8_t slave_eoi[] = {0x50, 0xB0, 0x20, 0xE6, 0xA0, 0xE6, 0x20, 0x58, 0xCF};
constexpr uint8_t iret_only[] = {0xCF};

enum class Stub { iret, not_supported, master_eoi, slave_eoi };

constexpr Stub stub_of(unsigned vector) {
    if (vector >= 0x08 && vector <= 0x0F)
        return Stub::master_eoi;
    if (vector >= 0x70 && vector <= 0x77)
        return Stub::slave_eoi;
    if (vector >= 0x10 && vector <= 0x1A)
        return Stub::not_supported;
    return Stub::iret;
}
static_assert(stub_of(0x08) == Stub::master_eoi && stub_of(0x77) == Stub::slave_eoi &&
              stub_of(0x15) == Stub::not_supported && stub_of(0x1B) == Stub::iret &&
              stub_of(0x00) == Stub::iret);

} // namespace

std::vector<FirmwareBytes> real_mode_table() {
    FirmwareBytes stubs{uint32_t(firmware_stub_segment) * 16 + firmware_stub_offset, {}};
    uint16_t offsets[4] = {};
    const struct {
        Stub stub;
        const uint8_t *code;
        size_t size;
    } codes[] = {{Stub::iret, iret_only, sizeof iret_only},
                 {Stub::not_supported, not_supported, sizeof not_supported},
                 {Stub::master_eoi, master_eoi, sizeof master_eoi},
                 {Stub::slave_eoi, slave_eoi, sizeof slave_eoi}};
    for (const auto &c : codes) {
        offsets[unsigned(c.stub)] = uint16_t(firmware_stub_offset + stubs.bytes.size());
        stubs.bytes.insert(stubs.bytes.end(), c.code, c.code + c.size);
    }

    FirmwareBytes table{0, std::vector<uint8_t>(256 * 4)};
    for (unsigned v = 0; v < 256; ++v) {
        const uint16_t entry[2] = {offsets[unsigned(stub_of(v))], firmware_stub_segment};
        std::memcpy(table.bytes.data() + 4 * v, entry, sizeof entry);
    }

    FirmwareBytes bda{0x400, std::vector<uint8_t>(0x100)};
    std::memcpy(bda.bytes.data() + 0x00, &bda_com1_port, 2);
    std::memcpy(bda.bytes.data() + 0x13, &bda_base_memory_kib, 2);
    return {table, bda, stubs};
}

} // namespace hvsim
