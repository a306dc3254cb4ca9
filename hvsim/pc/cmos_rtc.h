// The MC146818 CMOS and real-time clock on ports 0x70 (index; bit 7, the NMI mask, is
// ignored as QEMU ignores it) and 0x71 (data): 128 bytes, the clock in BCD and 24-hour
// form (status B 0x02), and the memory sizes QEMU's firmware reads from it.
//
// The clock starts at 2000-01-01 00:00:00 and runs on the instruction clock (100 million
// instructions a second), so that a run is the same every time; QEMU starts at the host's
// time. No update cycle (UIP stays clear), no alarm and no periodic interrupt.
#pragma once

#include <cstdint>

namespace hvsim {

class CmosRtc {
  public:
    static constexpr uint16_t index_port = 0x70, data_port = 0x71;
    static constexpr uint64_t instructions_per_second = 100'000'000;
    CmosRtc(uint64_t ram_bytes, unsigned processors);
    // True for the device's ports; `value` is what an IN reads.
    bool access(uint16_t port, bool out, uint32_t &value, uint64_t now);

  private:
    uint8_t read(unsigned reg, uint64_t now) const;
    uint8_t bytes_[128] = {};
    unsigned index_ = 0;
};

} // namespace hvsim
