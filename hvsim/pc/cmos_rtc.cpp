#include "hvsim/pc/cmos_rtc.h"

#include <algorithm>

namespace hvsim {
namespace {

constexpr uint8_t bcd(unsigned v) {
    return uint8_t((v / 10) << 4 | v % 10);
}

// Days in `month` (1-12) of a year of the 2000s.
constexpr unsigned month_days(unsigned year, unsigned month) {
    constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && year % 4 == 0 ? 29 : days[month - 1];
}

} // namespace

CmosRtc::CmosRtc(uint64_t ram_bytes, unsigned processors) {
    bytes_[0x0A] = 0x26; // 32.768 kHz time base, 1024 Hz rate
    bytes_[0x0B] = 0x02; // 24-hour, BCD
    bytes_[0x0D] = 0x80; // the battery is good
    // Memory, in QEMU's firmware layout: 640 KiB base; KiB above 1 MiB (at most 0xFFFF);
    // 64 KiB blocks above 16 MiB (at most 0xFFFF).
    bytes_[0x15] = 0x80, bytes_[0x16] = 0x02;
    const uint64_t above_1m = ram_bytes > (1u << 20) ? (ram_bytes - (1u << 20)) >> 10 : 0;
    const uint64_t extended = std::min<uint64_t>(above_1m, 0xFFFF);
    bytes_[0x17] = bytes_[0x30] = uint8_t(extended);
    bytes_[0x18] = bytes_[0x31] = uint8_t(extended >> 8);
    const uint64_t above_16m =
        ram_bytes > (16u << 20) ? std::min<uint64_t>((ram_bytes - (16u << 20)) >> 16, 0xFFFF) : 0;
    bytes_[0x34] = uint8_t(above_16m);
    bytes_[0x35] = uint8_t(above_16m >> 8);
    bytes_[0x32] = 0x20; // the century
    bytes_[0x5F] = uint8_t(processors - 1);
}

uint8_t CmosRtc::read(unsigned reg, uint64_t now) const {
    if (reg > 9 || reg == 1 || reg == 3 || reg == 5)
        return bytes_[reg];
    uint64_t seconds = now / instructions_per_second;
    const unsigned second = unsigned(seconds % 60), minute = unsigned(seconds / 60 % 60),
                   hour = unsigned(seconds / 3600 % 24);
    uint64_t days = seconds / 86400;
    const unsigned weekday = unsigned((days + 6) % 7) + 1; // 2000-01-01 was a Saturday (7)
    unsigned year = 0, month = 1;
    while (days >= (year % 4 == 0 ? 366u : 365u))
        days -= year % 4 == 0 ? 366 : 365, ++year;
    while (days >= month_days(year, month))
        days -= month_days(year, month), ++month;
    switch (reg) {
    case 0:
        return bcd(second);
    case 2:
        return bcd(minute);
    case 4:
        return bcd(hour);
    case 6:
        return bcd(weekday);
    case 7:
        return bcd(unsigned(days) + 1);
    case 8:
        return bcd(month);
    default:
        return bcd(year % 100);
    }
}

bool CmosRtc::access(uint16_t port, bool out, uint32_t &value, uint64_t now) {
    if (port == index_port) {
        if (out)
            index_ = value & 0x7F;
        else
            value = 0xFF;
        return true;
    }
    if (port != data_port)
        return false;
    if (!out) {
        value = read(index_, now);
        if (index_ == 0x0C)
            bytes_[0x0C] = 0; // reading status C clears its flags
    } else if (index_ != 0x0C && index_ != 0x0D) {
        bytes_[index_] = uint8_t(value);
    }
    return true;
}

} // namespace hvsim
