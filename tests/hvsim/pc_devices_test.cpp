// The interrupt controllers and the timer on their own: priorities, cascade, EOI forms,
// masks, and the timer's modes against the instruction clock.
#include <gtest/gtest.h>

#include "hvsim/pc/pc_devices.h"

namespace hvsim {
namespace {

// The BIOS-free initialisation every kernel does: master at 0x20, slave at 0x28.
PicPair remapped(uint8_t master_mask, uint8_t slave_mask) {
    PicPair p;
    for (auto [pic, base, cascade] : {std::tuple{&p.master, 0x20, 0x04}, {&p.slave, 0x28, 0x02}}) {
        pic->write(true, 0x11);
        pic->write(false, uint8_t(base));
        pic->write(false, uint8_t(cascade));
        pic->write(false, 0x01);
    }
    p.master.write(false, master_mask);
    p.slave.write(false, slave_mask);
    return p;
}

TEST(PcDevices, PicTakesRequestsByPriorityUntilTheirEoi) {
    struct Case {
        const char *name;
        std::vector<unsigned> raised;
        std::vector<int> taken; // vectors in order, -1: none left
    } cases[] = {
        {"lowest irq first", {3, 1}, {0x21, -1}}, // IRQ 1 in service blocks IRQ 3
        {"slave through irq 2", {9}, {0x29, -1}}, // IRQ 9 is the slave's 1
        {"masked stays pending", {5}, {-1}},      // IRQ 5 masked below
    };
    for (const Case &c : cases) {
        PicPair p = remapped(0x20, 0x00);
        for (unsigned irq : c.raised)
            p.raise(irq);
        for (int want : c.taken) {
            auto v = p.take();
            if (want < 0)
                EXPECT_FALSE(v) << c.name;
            else
                EXPECT_EQ(v, std::optional<uint8_t>(uint8_t(want))) << c.name;
        }
    }
}

TEST(PcDevices, EoiFormsReleaseTheRightLevel) {
    PicPair p = remapped(0x00, 0xFF);
    p.raise(1);
    ASSERT_EQ(p.take(), std::optional<uint8_t>(0x21));
    p.raise(0); // higher priority: taken while IRQ 1 is in service
    ASSERT_EQ(p.take(), std::optional<uint8_t>(0x20));
    p.raise(3);
    EXPECT_FALSE(p.take()) << "IRQ 0 and 1 in service";
    p.master.write(true, 0x61); // specific EOI for IRQ 1: IRQ 0 still blocks
    EXPECT_FALSE(p.take());
    p.master.write(true, 0x20); // non-specific: the highest in service, IRQ 0
    EXPECT_EQ(p.take(), std::optional<uint8_t>(0x23));
    p.master.write(true, 0x0B); // OCW3: read the in-service register
    EXPECT_EQ(p.master.read(true), 0x08);
    EXPECT_EQ(p.master.read(false), 0x00) << "the data port reads the mask";
}

TEST(PcDevices, TimerModesAgainstTheInstructionClock) {
    const uint64_t per = Pit8254::instructions_per_count;
    struct Case {
        uint8_t control;
        uint16_t reload;
        std::vector<uint64_t> ticks; // next_tick() after each ticked(), from 1000
    } cases[] = {
        {0x34, 100, {1000 + 100 * per, 1000 + 200 * per, 1000 + 300 * per}}, // mode 2
        {0x36, 0, {1000 + 65536 * per, 1000 + 131072 * per}},                // mode 3, 0 = 65536
        {0x30, 10, {1000 + 10 * per}},                                       // mode 0: once
    };
    for (const Case &c : cases) {
        Pit8254 pit;
        pit.write(0x43, c.control, 0);
        pit.write(0x40, uint8_t(c.reload), 1000);
        pit.write(0x40, uint8_t(c.reload >> 8), 1000);
        for (uint64_t want : c.ticks) {
            ASSERT_EQ(pit.next_tick(), std::optional<uint64_t>(want)) << int(c.control);
            pit.ticked();
        }
        if (c.control == 0x30)
            EXPECT_FALSE(pit.next_tick()) << "mode 0 counts down once";
    }
    Pit8254 pit;
    pit.write(0x43, 0x34, 0);
    pit.write(0x40, 0x00, 0), pit.write(0x40, 0x01, 0); // 256 counts
    pit.write(0x43, 0x00, 56 * per);                    // latch after 56 counts
    EXPECT_EQ(pit.read(0x40, 99 * per), 200);
    EXPECT_EQ(pit.read(0x40, 99 * per), 0);
}

} // namespace
} // namespace hvsim
