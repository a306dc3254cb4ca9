// The PC's other devices on their own: fw_cfg's items and offsets, the CMOS memory sizes and
// the clock, the PCI host bridge, the HPET's counter and comparator, COM1's registers.
#include <gtest/gtest.h>

#include <string>

#include "hvsim/pc/cmos_rtc.h"
#include "hvsim/pc/fw_cfg.h"
#include "hvsim/pc/hpet.h"
#include "hvsim/pc/pc_devices.h"
#include "hvsim/pc/pci_host.h"
#include "hvsim/pc/pit_channel2.h"

namespace hvsim {
namespace {

// The value starts as all ones, so a device that claims the port but sets nothing cannot pass for
// one that answered zero. access() returns whether the port and size belong to the device.
uint32_t in(auto &device, uint16_t port, unsigned size = 1) {
    uint32_t v = 0xFFFFFFFF;
    EXPECT_TRUE(device.access(port, size, false, v)) << "port 0x" << std::hex << port;
    return v;
}
void out(auto &device, uint16_t port, uint32_t v, unsigned size = 1) {
    EXPECT_TRUE(device.access(port, size, true, v)) << "port 0x" << std::hex << port;
}
// A CMOS byte at the instruction clock's `now`.
uint32_t cmos(CmosRtc &rtc, uint32_t index, uint64_t now = 0) {
    // The same variable carries the index out and the data back. The index is written before every
    // read, so no call depends on what an earlier one selected.
    uint32_t v = index;
    EXPECT_TRUE(rtc.access(CmosRtc::index_port, true, v, now));
    EXPECT_TRUE(rtc.access(CmosRtc::data_port, false, v, now));
    return v;
}

TEST(FwCfg, ItemsReadByteByByteFromTheirSelection) {
    FwCfg fw(128u << 20, 1);
    struct Case {
        // Values are little-endian: under key 0x03 the 128 MiB, 0x08000000, are stored as 0, 0, 0,
        // 8 and four zero bytes.
        uint16_t key;
        std::vector<uint8_t> bytes; // then zeros
    } cases[] = {
        {0x00, {'Q', 'E', 'M', 'U'}},
        {0x01, {1, 0, 0, 0}},
        {0x03, {0, 0, 0, 8, 0, 0, 0, 0}},
        {0x05, {1, 0}},
        {0x0F, {1, 0}},
        {0x14, {}}, // no command-line items, as QEMU's Multiboot loader
        {0x19, {}},
        {0x4003, {0, 0, 0, 8}}, // the write bit selects the same item
    };
    for (const Case &c : cases) {
        out(fw, FwCfg::selector_port, c.key, 2);
        // Two reads go beyond the listed bytes to show that an item gives zeros after its end and
        // does not run into another.
        for (size_t i = 0; i < c.bytes.size() + 2; ++i)
            EXPECT_EQ(in(fw, FwCfg::data_port), i < c.bytes.size() ? c.bytes[i] : 0u)
                << "key 0x" << std::hex << c.key << " byte " << i;
    }
    out(fw, FwCfg::selector_port, 0, 2);
    // 'Q' is 0x51 and 'E' is 0x45; the first byte lands in the low half.
    EXPECT_EQ(in(fw, FwCfg::data_port, 2), 0x4551u) << "a wider read takes bytes in order";
    out(fw, FwCfg::selector_port, 0, 2);
    EXPECT_EQ(in(fw, FwCfg::data_port), uint32_t('Q')) << "selecting starts again";
    uint32_t v = 0;
    EXPECT_FALSE(fw.access(0x512, 1, false, v));
}

TEST(CmosRtc, MemorySizesAsQemusFirmwareReadsThem) {
    // The extended size is in KiB above 1 MiB, and above_16m in units of 64 KiB above 16 MiB. For
    // 32 MiB that is 31 * 1024 = 0x7C00 and 16 * 16 = 0x0100; 8 MiB has nothing above 16 MiB and
    // gives 0.
    struct Case {
        uint64_t ram;
        uint32_t extended, above_16m;
    } cases[] = {
        {32ull << 20, 0x7C00, 0x0100},  {8ull << 20, 0x1C00, 0}, {64ull << 20, 0xFC00, 0x0300},
        {128ull << 20, 0xFFFF, 0x0700}, // KiB above 1 MiB stop at 0xFFFF
        {3ull << 30, 0xFFFF, 0xBF00},
    };
    for (const Case &c : cases) {
        CmosRtc rtc(c.ram, 1);
        auto reg = [&](uint32_t r) { return cmos(rtc, r); };
        // Each size is split over two registers, with the low byte at the lower index.
        EXPECT_EQ(reg(0x15) | reg(0x16) << 8, 640u);
        EXPECT_EQ(reg(0x17) | reg(0x18) << 8, c.extended) << c.ram;
        EXPECT_EQ(reg(0x30) | reg(0x31) << 8, c.extended) << c.ram;
        EXPECT_EQ(reg(0x34) | reg(0x35) << 8, c.above_16m) << c.ram;
        // The expected 0x80 is data, not the mask bit coming back: 640 is 0x0280, and register
        // 0x15 holds its low byte.
        EXPECT_EQ(reg(0x80 | 0x15), 0x80u) << "bit 7 of the index, the NMI mask, is not an index";
    }
}

TEST(CmosRtc, ClockRunsOnTheInstructionClockInBcd) {
    CmosRtc rtc(32u << 20, 1);
    // "YY-MM-DD hh:mm:ss weekday" from the BCD registers, printed as hexadecimal digits.
    auto at = [&](uint64_t seconds) {
        std::string t;
        const char *sep[] = {"-", "-", " ", ":", ":", " ", ""};
        int i = 0;
        for (uint32_t r : {9u, 8u, 7u, 4u, 2u, 0u, 6u}) {
            // All seven registers are read at the same instruction time, so the clock cannot tick
            // between two fields.
            const uint32_t v = cmos(rtc, r, seconds * CmosRtc::instructions_per_second);
            // A BCD byte printed in hexadecimal shows its decimal digits: 0x59 becomes "59".
            char two[3];
            std::snprintf(two, sizeof two, "%02x", v);
            t += two;
            t += sep[i++];
        }
        return t;
    };
    // The weekday runs from 1 for Sunday to 7 for Saturday. January and February's first 28 days
    // make 59, so 59 days after the start is 29 February.
    struct Case {
        uint64_t seconds;
        const char *time;
    } cases[] = {
        {0, "00-01-01 00:00:00 07"}, // a Saturday
        {59, "00-01-01 00:00:59 07"},
        {86400 + 3600 * 13 + 61, "00-01-02 13:01:01 01"}, // Sunday
        {59 * 86400, "00-02-29 00:00:00 03"},             // 2000 is a leap year
        {366 * 86400, "01-01-01 00:00:00 02"},            // a Monday
    };
    for (const Case &c : cases)
        EXPECT_EQ(at(c.seconds), c.time) << c.seconds;
}

TEST(PciHost, AnswersAsTheI440fxAtZeroAndAbsentElsewhere) {
    PciHost pci;
    struct Case {
        // Bit 31 enables the access, bits 16 to 23 give the bus, 11 to 15 the device and 8 to 10
        // the function. The data port's low two bits choose the byte within the register: 0xCFE
        // takes the upper half of 0x12378086, which is 0x1237.
        uint32_t address;
        uint16_t port;
        unsigned size;
        uint32_t value;
    } cases[] = {
        {0x80000000, 0xCFC, 4, 0x12378086}, {0x80000000, 0xCFE, 2, 0x1237},
        {0x80000008, 0xCFC, 4, 0x06000002}, {0x80000008, 0xCFF, 1, 0x06},
        {0x8000002C, 0xCFC, 4, 0x11001AF4}, {0x80000800, 0xCFC, 4, 0xFFFFFFFF}, // 0:1.0
        {0x80010000, 0xCFC, 4, 0xFFFFFFFF},                                     // bus 1
        {0x00000000, 0xCFC, 4, 0xFFFFFFFF},                                     // not enabled
        {0x80000100, 0xCFC, 2, 0xFFFF},                                         // 0:0.1
    };
    for (const Case &c : cases) {
        out(pci, PciHost::address_port, c.address, 4);
        // The address register reads back as written even when it names a device that is not
        // there.
        EXPECT_EQ(in(pci, PciHost::address_port, 4), c.address);
        EXPECT_EQ(in(pci, c.port, c.size), c.value) << std::hex << c.address << " " << c.port;
    }
    // 0xCF9 lies within the four bytes of the address register at 0xCF8, so the bridge must
    // decline a byte access there and leave it to another device.
    uint32_t v = 0;
    EXPECT_FALSE(pci.access(0xCF9, 1, false, v)) << "a byte at 0xCF9 is the reset register";
}

TEST(Hpet, CounterRunsWhileEnabledAndComparatorZeroFires) {
    Hpet h;
    std::vector<std::pair<bool, unsigned>> fired;
    h.set_sink([&](bool legacy, unsigned pin) { fired.emplace_back(legacy, pin); });
    EXPECT_EQ(h.read(0x0, 0), 0x8086A201u);
    EXPECT_EQ(h.read(0x4, 0), 10'000'000u) << "femtoseconds a count";
    h.write(0xF0, 1000, 0);
    EXPECT_EQ(h.read(0xF0, 5000), 1000u) << "halted";
    // From here on the counter is the time minus 4000, since it resumes from 1000 at instruction
    // 5000. The deadlines below follow from that: comparator 2000 is due at 6000.
    h.write(0x10, 1, 5000);
    EXPECT_EQ(h.read(0xF0, 5300), 1300u) << "a count an instruction";
    h.write(0xF0, 0, 5300);
    EXPECT_EQ(h.read(0xF0, 5400), 1400u) << "not writable while running";

    // One-shot through the route field (pin 2), then periodic on the legacy route.
    h.write(0x108, 2000, 5400), h.write(0x10C, 0, 5400);
    EXPECT_FALSE(h.next_event()) << "the timer is not enabled yet";
    // Bit 2 enables the interrupt and the field from bit 9 holds the pin.
    h.write(0x100, 0x4 | (2 << 9), 5400);
    EXPECT_EQ(h.next_event(), std::optional<uint64_t>(6000));
    h.advance(5999);
    EXPECT_TRUE(fired.empty());
    h.advance(6000);
    EXPECT_EQ(fired, (std::vector<std::pair<bool, unsigned>>{{false, 2}}));
    EXPECT_FALSE(h.next_event()) << "one-shot";
    h.write(0x10, 3, 6000);
    // Interrupt enable, periodic mode and SETVAL. SETVAL lets the next write set the comparator,
    // and that write uses it up; so 2100 becomes the first deadline and the 100 after it changes
    // the period only.
    h.write(0x100, 0x4 | 0x8 | 0x40, 6000);
    h.write(0x108, 2100, 6000); // the comparator (with SETVAL), and the period
    h.write(0x108, 100, 6000);  // the period alone
    EXPECT_EQ(h.next_event(), std::optional<uint64_t>(6100));
    // At 6350 the counter is 2350. The comparator has passed 2100, 2200 and 2300 and must stop at
    // 2400, the first value ahead.
    h.advance(6350); // late: the comparator moves past now
    EXPECT_EQ(fired.back(), std::make_pair(true, 0u)) << "the legacy route: ISA IRQ 0";
    EXPECT_EQ(h.read(0x108, 6350), 2400u);
    EXPECT_EQ(h.next_event(), std::optional<uint64_t>(6400));
    EXPECT_TRUE(h.legacy_route());
    h.write(0x108, 1, 6400); // a period of one count, then a long wait
    // With a period of one, stepping the comparator period by period would take about 2^40 rounds,
    // so the skip has to be calculated.
    h.advance(6400 + (1ull << 40));
    EXPECT_EQ(h.next_event(), std::optional<uint64_t>(6401 + (1ull << 40)))
        << "caught up in one step";
    h.write(0x10, 0, 6400);
    EXPECT_FALSE(h.next_event()) << "halted: no deadline";
}

TEST(PitChannel2, OutputByModeCountsWhileTheGateIsHigh) {
    constexpr uint64_t n = Pit8254::instructions_per_count;
    // Control word, count 100, the gate raised at time 0; the output at each time.
    struct Case {
        const char *name;
        uint8_t control;
        std::vector<std::pair<uint64_t, bool>> output;
    } cases[] = {
        {"mode 0: low, then high at the terminal count",
         0xB0,
         {{0, false}, {99 * n, false}, {100 * n, true}, {300 * n, true}}},
        {"mode 1: high, low from the trigger to the count",
         0xB2,
         {{0, false}, {99 * n, false}, {100 * n, true}}},
        {"mode 3: a square wave",
         0xB6,
         {{0, true}, {49 * n, true}, {50 * n, false}, {100 * n, true}}},
        {"mode 2: high", 0xB4, {{0, true}, {99 * n, true}}},
    };
    for (const Case &c : cases) {
        PitChannel2 ch;
        ch.control(c.control, 0);
        // The count is written as low byte, then high byte: 100 + 0 * 256.
        ch.write(100, 0), ch.write(0, 0);
        // The gate rises after the count is loaded, because in mode 1 this edge is the trigger.
        ch.set_gate(true, 0);
        for (auto [time, high] : c.output)
            EXPECT_EQ(ch.output(time), high) << c.name << " at " << time;
    }
    PitChannel2 paused;
    paused.control(0xB0, 0);
    paused.set_gate(true, 0);
    paused.write(100, 0), paused.write(0, 0);
    // 50 of the 100 counts are used when the gate falls. The other 50 run from 500 * n, so the
    // output rises at 550 * n and not at 100 * n.
    paused.set_gate(false, 50 * n); // counting stops
    paused.set_gate(true, 500 * n);
    EXPECT_FALSE(paused.output(549 * n)) << "only 99 counts with the gate high";
    EXPECT_TRUE(paused.output(550 * n));
    paused.control(0x80, 560 * n); // latch: 110 counts, past zero
    // 110 counts from 100 end at -10, which in 16 bits is 0xFFF6.
    EXPECT_EQ(paused.read(0) | paused.read(0) << 8, 0x10000u - 10) << "counts on through 0xFFFF";
}

TEST(SerialOut, Com1RegistersAnswerAsA16550a) {
    SerialOut s;
    // One offset can mean different registers for reading and writing: 2 is the interrupt
    // identification when read and the FIFO control when written.
    auto reg = [&](unsigned r) {
        uint32_t v = 0;
        EXPECT_TRUE(s.access(uint16_t(SerialOut::com1 + r), false, v));
        return v;
    };
    auto set = [&](unsigned r, uint32_t v) {
        EXPECT_TRUE(s.access(uint16_t(SerialOut::com1 + r), true, v));
    };
    EXPECT_EQ(reg(2), 0x01u) << "no interrupt pending";
    EXPECT_EQ(reg(5), 0x60u);
    EXPECT_EQ(reg(6), 0xB0u) << "CTS, DSR, DCD of a connected peer";
    set(7, 0x5A);
    EXPECT_EQ(reg(7), 0x5Au);
    set(1, 0xFF);
    EXPECT_EQ(reg(1), 0x0Fu);
    // Reading the identification clears this interrupt, so the order of these reads is part of the
    // test.
    EXPECT_EQ(reg(2), 0x02u) << "transmitter empty, enabled";
    EXPECT_EQ(reg(2), 0x01u) << "reported once";
    set(0, 'x');
    EXPECT_EQ(reg(2), 0x02u) << "again after a byte";
    set(2, 0x07);
    // The two top bits report the FIFOs and bit 0 says nothing is pending, since the read before
    // this write already took the interrupt.
    EXPECT_EQ(reg(2), 0xC1u) << "FIFOs on";
    set(4, 0x1F);
    EXPECT_EQ(reg(4), 0x1Fu);
    EXPECT_EQ(reg(6), 0xF0u) << "loopback: MCR's lines";
    set(4, 0x12);
    // In loopback the modem control outputs return as status inputs: RTS, bit 1, appears as CTS,
    // bit 4.
    EXPECT_EQ(reg(6), 0x10u) << "loopback: RTS alone is CTS";
    set(3, 0x80);
    set(0, 0x01), set(1, 0x00);
    // Bit 7 of register 3 turns offsets 0 and 1 into the divisor's low and high bytes until it is
    // cleared again.
    EXPECT_EQ(reg(0) | reg(1) << 8, 1u) << "the divisor latch";
    set(3, 0x03);
    EXPECT_EQ(s.text(), "x") << "a divisor write is not output";
}

} // namespace
} // namespace hvsim
