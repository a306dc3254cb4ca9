// What low memory and the firmware area hold for a kernel that drops to real-address mode.
// QEMU's PC has its BIOS there (SeaBIOS: the vector table full of BIOS services, the BIOS
// data area filled in); this PC has no BIOS, and holds a small table in its place:
//   0x00000  the vector table: 256 entries of offset and segment, each naming a stub below
//   0x00400  the BIOS data area: COM1's port at 0x400, the base memory in KiB at 0x413
//   0xF0100  the stubs, in segment 0xF000: for the BIOS service vectors 0x10-0x1A one that
//            returns with the carry flag set and AH 0x86 ("not supported"); for the 8259A's
//            vectors as the firmware programs them (0x08-0x0F, 0x70-0x77) one that ends the
//            interrupt at the controllers and returns; for every other vector an IRET.
// The loader writes them before the kernel, which may load itself over them.
#pragma once

#include <cstdint>
#include <vector>

namespace hvsim {

struct FirmwareBytes {
    uint32_t at = 0; // physical address
    std::vector<uint8_t> bytes;
};

constexpr uint16_t firmware_stub_segment = 0xF000, firmware_stub_offset = 0x0100;
constexpr uint16_t bda_com1_port = 0x3F8, bda_base_memory_kib = 640;

// The vector table, the BIOS data area and the stubs, in that order.
std::vector<FirmwareBytes> real_mode_table();

} // namespace hvsim
