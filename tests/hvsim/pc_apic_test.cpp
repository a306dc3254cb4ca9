// The local APIC and the IO-APIC on their own: acceptance by priority class against the
// TPR and the class in service, EOI and the level-triggered broadcast, ICR destinations,
// the timer's modes and divider on the instruction clock, the IO-APIC's masks, Remote IRR
// and register window.
#include <gtest/gtest.h>

#include <vector>

#include "hvsim/pc/apic_bus.h"
#include "hvsim/pc/io_apic.h"
#include "hvsim/pc/local_apic.h"

namespace hvsim {
namespace {

using R = LocalApic::Reg;

// Plays the processor: takes the deliverable vector, moves it into service and, with eoi_each,
// ends it at once. Without the EOI the vector stays in service and holds back its own class and
// those below, so the loop stops there even though requests may still be waiting.
std::vector<int> take_all(LocalApic &a, bool eoi_each) {
    std::vector<int> taken;
    while (auto v = a.deliverable()) {
        a.acknowledge(*v);
        taken.push_back(*v);
        if (eoi_each)
            a.write(R::eoi, 0, 0);
    }
    return taken;
}

TEST(LocalApic, TakesRequestsByPriorityClassAboveTheProcessorPriority) {
    struct Case {
        const char *name;
        uint32_t tpr;
        std::vector<uint8_t> accepted;
        bool eoi_each;
        std::vector<int> taken;
    } cases[] = {
        {"highest vector first", 0, {0x41, 0x90, 0x52}, true, {0x90, 0x52, 0x41}},
        {"tpr holds back its class and below", 0x52, {0x51, 0x61, 0x5F}, true, {0x61}},
        {"in service blocks its own class", 0, {0x45, 0x41}, false, {0x45}},
        {"a higher class nests", 0, {0x41}, false, {0x41}},
    };
    for (const Case &c : cases) {
        LocalApic a;
        // The class is the upper four bits of a vector. With TPR 0x52 the vectors 0x51 and 0x5F
        // share class 5 and wait, although 0x5F is the larger number; 0x61 is class 6 and passes.
        a.write(R::tpr, c.tpr, 0);
        for (uint8_t v : c.accepted)
            a.accept(v);
        EXPECT_EQ(take_all(a, c.eoi_each), c.taken) << c.name;
    }
    // The table accepts every vector before it takes one, so a request arriving during service is
    // built by hand here.
    LocalApic nest;
    nest.accept(0x41);
    nest.acknowledge(0x41);
    nest.accept(0x51);
    EXPECT_EQ(nest.deliverable(), std::optional<uint8_t>(0x51)) << "a higher class interrupts";
    // PPR shows the class of the vector in service, 0x41, with the low four bits clear. 0x51 is
    // requested but not yet acknowledged, so it does not raise PPR.
    EXPECT_EQ(nest.read(R::ppr, 0), 0x40u);
}

TEST(LocalApic, SoftwareDisabledTakesNothingAndEoiEndsTheHighestInService) {
    LocalApic a;
    a.write(R::svr, 0xFF, 0); // bit 8 clear
    a.accept(0x60);
    EXPECT_FALSE(a.deliverable());
    a.write(R::svr, 0x1FF, 0);
    // The request that came while the APIC was disabled was held, not lost: enabling it makes 0x60
    // deliverable without a second accept.
    ASSERT_EQ(a.deliverable(), std::optional<uint8_t>(0x60));
    a.acknowledge(0x60);
    a.accept(0x70, /*level=*/true);
    a.acknowledge(0x70);
    // The 256 bits of ISR, TMR and IRR are spread over 32-bit registers 0x10 apart. Vector 0x70 is
    // in register 0x70 / 32 = 3, at offset 0x30, as bit 0x70 % 32 = 16; 0x60 is bit 0 of the same
    // register.
    EXPECT_EQ(a.read(R::isr + 0x30, 0), (1u << 0x10) | (1u << 0x00)) << "0x70 and 0x60";
    EXPECT_EQ(a.read(R::tmr + 0x30, 0), 1u << 0x10);
    // An EOI names no vector; it ends the highest one in service, here 0x70, and leaves 0x60 for
    // the second EOI.
    a.write(R::eoi, 0, 0);
    EXPECT_EQ(a.take_level_eoi(), std::optional<uint8_t>(0x70)) << "broadcast to the IO-APIC";
    // Taking the vector also clears it, so one EOI leads to one broadcast.
    EXPECT_FALSE(a.take_level_eoi());
    a.write(R::eoi, 0, 0);
    EXPECT_FALSE(a.take_level_eoi()) << "0x60 was edge-triggered";
    EXPECT_EQ(a.read(R::isr + 0x30, 0), 0u);
}

// One APIC alone on the bus: a message its ICR sends comes back to it only when it names it.
TEST(LocalApic, IcrReachesThisApicOnlyWhenItIsNamed) {
    struct Case {
        const char *name;
        // In flat mode a logical destination matches when it shares a bit with the LDR: 0x06 &
        // 0x02 is not zero, 0x05 & 0x02 is. In cluster mode, chosen by DFR 0x0FFFFFFF, the upper
        // four bits must be equal as well: LDR 0x21 is member bit 1 of cluster 2, so 0x23 reaches
        // it and 0x13, naming cluster 1, does not.
        uint32_t ldr, dfr, high, low;
        bool fixed, nmi, init;
    } cases[] = {
        {"self shorthand", 0, ~0u, 0, 0x40000 | 0x55, true, false, false},
        {"all including self", 0, ~0u, 0, 0x80000 | 0x55, true, false, false},
        {"all excluding self", 0, ~0u, 0, 0xC0000 | 0x55, false, false, false},
        {"physical, its own id 0", 0, ~0u, 0x00000000, 0x55, true, false, false},
        {"physical, another id", 0, ~0u, 0x03000000, 0x55, false, false, false},
        {"physical broadcast", 0, ~0u, 0xFF000000, 0x55, true, false, false},
        {"logical flat, its bit", 0x02000000, ~0u, 0x06000000, 0x800 | 0x55, true, false, false},
        {"logical flat, other bits", 0x02000000, ~0u, 0x05000000, 0x800 | 0x55, false, false,
         false},
        {"logical cluster, its cluster", 0x21000000, 0x0FFFFFFF, 0x23000000, 0x800 | 0x55, true,
         false, false},
        {"logical cluster, another", 0x21000000, 0x0FFFFFFF, 0x13000000, 0x800 | 0x55, false, false,
         false},
        {"nmi to self", 0, ~0u, 0, 0x40000 | 0x400, false, true, false},
        {"init to self: left for the machine, no request", 0, ~0u, 0, 0x40000 | 0x4500, false,
         false, true},
        {"init level deassert: nothing", 0, ~0u, 0, 0x40000 | 0x8500, false, false, false},
    };
    for (const Case &c : cases) {
        LocalApic a;
        a.write(R::ldr, c.ldr, 0);
        a.write(R::dfr, c.dfr, 0);
        // The destination goes in first, because the write to the low half is what sends the
        // message.
        a.write(R::icr_high, c.high, 0);
        a.write(R::icr_low, c.low, 0);
        const auto sent = a.take_sent();
        ASSERT_TRUE(sent) << c.name;
        EXPECT_FALSE(a.take_sent()) << c.name << ": sent once";
        // The APIC only records what it sent; send_ipi does the delivery, given all APICs on the
        // bus and the sender's index among them, which the shorthands need.
        send_ipi({&a, 1}, 0, *sent);
        EXPECT_EQ(a.deliverable().has_value(), c.fixed) << c.name;
        // NMI and INIT are kept apart from the vector requests, so for those messages
        // deliverable() stays empty and these calls report them.
        EXPECT_EQ(a.take_nmi(), c.nmi) << c.name;
        EXPECT_EQ(a.take_init(), c.init) << c.name;
        EXPECT_EQ(a.read(R::icr_low, 0) & 0x1000, 0u) << c.name << ": delivery status idle";
        EXPECT_EQ(a.read(R::icr_low, 0), c.low) << c.name;
    }
}

// Four APICs with IDs 0-3 and logical IDs 1 << ID (flat): which of them a message from APIC 1
// reaches, by its destination, shorthand and delivery mode.
TEST(ApicBus, MessagesReachTheApicsTheirDestinationNames) {
    // The low word combines the shorthand in bits 18 and 19, the level in bit 14, logical
    // destination in bit 11, the delivery mode in bits 8 to 10 and the vector. 0xC4500 is thus all
    // but self, assert, INIT. 0x88500 is all including self, level-triggered INIT with bit 14
    // clear, which is the deassert that must reach nobody.
    struct Case {
        const char *name;
        uint32_t high, low;
        std::vector<int> fixed, nmi, init, startup; // the APICs each kind reached
    } cases[] = {
        {"physical 2", 0x02000000, 0x41, {2}, {}, {}, {}},
        {"physical 7: nobody", 0x07000000, 0x41, {}, {}, {}, {}},
        {"physical broadcast", 0xFF000000, 0x41, {0, 1, 2, 3}, {}, {}, {}},
        {"logical 0b1001", 0x09000000, 0x841, {0, 3}, {}, {}, {}},
        {"self", 0, 0x40041, {1}, {}, {}, {}},
        {"all including self", 0, 0x80041, {0, 1, 2, 3}, {}, {}, {}},
        {"all excluding self", 0, 0xC0041, {0, 2, 3}, {}, {}, {}},
        {"lowest priority, logical 0b1100: the first named", 0x0C000000, 0x941, {2}, {}, {}, {}},
        {"nmi to 3", 0x03000000, 0x400, {}, {3}, {}, {}},
        {"init to all but self", 0, 0xC4500, {}, {}, {0, 2, 3}, {}},
        {"init deassert to all: nothing", 0, 0x88500, {}, {}, {}, {}},
        {"startup 0x08 to 2", 0x02000000, 0x4608, {}, {}, {}, {2}},
    };
    for (const Case &c : cases) {
        std::vector<LocalApic> apics;
        for (uint8_t id = 0; id < 4; ++id) {
            apics.emplace_back(id);
            // APICs with a nonzero ID start software-disabled and would show no vector as
            // deliverable, so each is enabled before the message is sent.
            apics.back().write(R::svr, 0x1FF, 0);
            // The logical ID sits in the top byte and is one bit per APIC: 0x01, 0x02, 0x04 and
            // 0x08. Destination 0b1001 therefore names APICs 0 and 3.
            apics.back().write(R::ldr, (1u << id) << 24, 0);
        }
        apics[1].write(R::icr_high, c.high, 0);
        apics[1].write(R::icr_low, c.low, 0);
        send_ipi(apics, 1, *apics[1].take_sent());
        std::vector<int> fixed, nmi, init, startup;
        for (int i = 0; i < 4; ++i) {
            // Looking is enough here: nothing is acknowledged, since the next case builds new
            // APICs.
            if (auto v = apics[i].deliverable()) {
                EXPECT_EQ(*v, 0x41) << c.name;
                fixed.push_back(i);
            }
            if (apics[i].take_nmi())
                nmi.push_back(i);
            if (apics[i].take_init())
                init.push_back(i);
            // A startup message carries its own vector, the page number where the processor is to
            // begin: 0x08 stands for address 0x8000.
            if (auto v = apics[i].take_startup()) {
                EXPECT_EQ(*v, 0x08) << c.name;
                startup.push_back(i);
            }
        }
        EXPECT_EQ(fixed, c.fixed) << c.name;
        EXPECT_EQ(nmi, c.nmi) << c.name;
        EXPECT_EQ(init, c.init) << c.name;
        EXPECT_EQ(startup, c.startup) << c.name;
    }
}

// An application processor's APIC: its own ID, no BSP bit, software-disabled with every LVT
// entry masked; an INIT brings it back there and keeps the ID.
TEST(LocalApic, ApplicationProcessorsStartAsAnInitLeavesThem) {
    LocalApic boot(0), ap(3);
    // Bit 11 (0x800) is the enable bit and bit 8 (0x100) marks the boot processor; the two APICs
    // differ in bit 8 alone.
    EXPECT_EQ(boot.base(), 0xFEE00900u);
    EXPECT_EQ(ap.base(), 0xFEE00800u);
    EXPECT_EQ(ap.read(R::id, 0), 0x03000000u);
    EXPECT_EQ(ap.read(R::svr, 0), 0xFFu);
    for (uint32_t lvt = R::lvt_timer; lvt <= R::lvt_error; lvt += 0x10)
        EXPECT_EQ(ap.read(lvt, 0), LocalApic::lvt_masked) << lvt;
    // These writes leave every value below different from its reset state, with a timer running
    // and a request pending, so a reset that forgot one of them would be noticed.
    ap.write(R::svr, 0x1FF, 0);
    ap.write(R::tpr, 0x20, 0);
    ap.write(R::lvt_timer, 0x40, 0);
    ap.write(R::initial_count, 1000, 0);
    ap.accept(0x50);
    ap.init_reset();
    EXPECT_EQ(ap.read(R::id, 0), 0x03000000u);
    EXPECT_EQ(ap.read(R::svr, 0), 0xFFu);
    EXPECT_EQ(ap.read(R::tpr, 0), 0u);
    // Vector 0x50 lies in the register for 0x40 to 0x5F, at offset 0x20.
    EXPECT_EQ(ap.read(R::irr + 0x20, 0), 0u) << "the request is gone";
    EXPECT_FALSE(ap.next_event()) << "the timer stopped";
    EXPECT_EQ(ap.base(), 0xFEE00800u);
    // The BSP bit stays as it is whatever is written; the enable bit follows the write.
    ap.set_base(0xFEE00900);
    // Each APIC is given the other's BSP bit, and both read back their own.
    boot.set_base(0xFEE00800);
    EXPECT_EQ(ap.base(), 0xFEE00800u);
    EXPECT_EQ(boot.base(), 0xFEE00900u);
    // Here the enable bit is cleared as written while the BSP bit comes back on its own:
    // 0xFEE00000 reads as 0xFEE00100.
    boot.set_base(0xFEE00000);
    EXPECT_EQ(boot.base(), 0xFEE00100u);
    EXPECT_FALSE(boot.enabled());
}

TEST(LocalApic, TimerCountsTheBusClockThroughItsDivider) {
    // 10 bus counts an instruction: divide 1 runs 10 counts an instruction, divide 16 one
    // count every 1.6.
    struct Case {
        const char *name;
        uint32_t divide, initial;
        uint64_t expiry; // instructions after the start
    } cases[] = {
        {"divide 1", 0xB, 1000, 100},
        {"divide 2", 0x0, 1000, 200},
        {"divide 16", 0x3, 1000, 1600},
        {"divide 128", 0xA, 1000, 12800},
        {"rounds up to a whole instruction", 0xB, 15, 2},
    };
    // The expiry is initial * divider / 10, rounded up: 1000 * 16 / 10 = 1600, and 15 * 1 / 10 =
    // 1.5 becomes 2. Rounding down would raise the interrupt before the count had run out.
    for (const Case &c : cases) {
        LocalApic a;
        a.write(R::divide, c.divide, 0);
        a.write(R::lvt_timer, 0x40, 500);
        // This write starts the countdown, so the divider and vector are set before it. Starting
        // at 500 instead of 0 shows that the deadline is counted from the write.
        a.write(R::initial_count, c.initial, 500);
        EXPECT_EQ(a.next_event(), std::optional<uint64_t>(500 + c.expiry)) << c.name;
        EXPECT_EQ(a.read(R::current_count, 500), c.initial) << c.name;
        // One instruction early and then exactly on time: the pair pins the expiry to a single
        // instruction.
        a.advance(500 + c.expiry - 1);
        EXPECT_FALSE(a.deliverable()) << c.name << ": not yet";
        a.advance(500 + c.expiry);
        EXPECT_EQ(a.deliverable(), std::optional<uint8_t>(0x40)) << c.name;
        EXPECT_EQ(a.read(R::current_count, 500 + c.expiry), 0u) << c.name;
        EXPECT_FALSE(a.next_event()) << c.name << ": one-shot, spent";
    }
}

TEST(LocalApic, PeriodicTimerReloadsAndMaskingSkipsItsExpiries) {
    LocalApic a;
    a.write(R::divide, 0xB, 0);
    a.write(R::lvt_timer, LocalApic::lvt_periodic | 0x41, 0);
    a.write(R::initial_count, 1000, 0); // 100 instructions a period
    // The count is worked out from the time passed in, with no advance() before it: the second
    // period began at 100, and 50 instructions at 10 counts each leave 1000 - 500.
    EXPECT_EQ(a.read(R::current_count, 150), 500u);
    a.advance(100);
    EXPECT_EQ(a.next_event(), std::optional<uint64_t>(200));
    a.advance(450); // late: the expiries at 100 to 400 are one request
    EXPECT_EQ(take_all(a, true), std::vector<int>{0x41}) << "the IRR holds one request";
    EXPECT_EQ(a.next_event(), std::optional<uint64_t>(500));
    a.write(R::lvt_timer, LocalApic::lvt_masked | LocalApic::lvt_periodic | 0x41, 460);
    EXPECT_FALSE(a.next_event()) << "masked: no deadline, no per-block work";
    // The last reload was at 700, so 50 instructions of that period are gone. The phase is kept
    // through the mask, which is why unmasking at 750 gives 800 and not 850.
    EXPECT_EQ(a.read(R::current_count, 750), 500u) << "counting on while masked";
    a.write(R::lvt_timer, LocalApic::lvt_periodic | 0x41, 750);
    EXPECT_EQ(a.next_event(), std::optional<uint64_t>(800)) << "the next one after now";
    a.write(R::initial_count, 0, 760);
    EXPECT_FALSE(a.next_event()) << "a zero count stops it";
    EXPECT_EQ(a.read(R::current_count, 900), 0u);
}

TEST(LocalApic, LintZeroPassesThePicOnlyUnmaskedAsExtInt) {
    LocalApic a;
    EXPECT_TRUE(a.passes_pic()) << "as QEMU's firmware leaves it: 0x8700";
    // The delivery mode is still ExtINT here and only mask bit 16 was added; the next write is
    // unmasked with another mode. Each of the two conditions is thus tested alone.
    a.write(R::lvt_lint0, 0x18700, 0);
    EXPECT_FALSE(a.passes_pic()) << "masked";
    a.write(R::lvt_lint0, 0x0000, 0);
    EXPECT_FALSE(a.passes_pic()) << "fixed delivery";
}

TEST(IoApic, DeliversUnmaskedPinsAndHoldsLevelOnesUntilTheirEoi) {
    std::vector<IoApic::Message> sent;
    IoApic io([&](const IoApic::Message &m) { sent.push_back(m); });
    // Writes a pin's redirection entry through the select register at 0x00 and the data window at
    // 0x10. The high half with the destination goes first, because the low half holds the mask bit
    // and may make the pin live.
    auto entry = [&](unsigned pin, uint32_t low, uint32_t high) {
        io.write(0x00, 0x10 + 2 * pin + 1);
        io.write(0x10, high);
        io.write(0x00, 0x10 + 2 * pin);
        io.write(0x10, low);
    };
    io.pulse_isa(0);
    EXPECT_TRUE(sent.empty()) << "masked at reset";
    entry(2, 0x31, 0x01000000);
    // The pulse given while the pin was masked is not replayed: after unmasking, this one pulse
    // yields one message.
    io.pulse_isa(0); // IRQ 0 is pin 2
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].vector, 0x31);
    EXPECT_EQ(sent[0].destination, 1);
    EXPECT_FALSE(sent[0].level);
    entry(9, 0x8000 | 0x800 | 0x49, 0x02000000); // level, logical
    io.pulse(9);
    io.pulse(9);
    ASSERT_EQ(sent.size(), 2u) << "Remote IRR holds the second";
    EXPECT_TRUE(sent[1].level && sent[1].logical);
    // Pin 9 has its low half at 0x10 + 2 * 9 = 0x22.
    io.write(0x00, 0x10 + 18);
    EXPECT_EQ(io.read(0x10), 0x8000u | 0x4000u | 0x800u | 0x49u) << "Remote IRR reads set";
    io.write(0x10, 0x8000 | 0x49); // the kernel cannot clear it itself
    EXPECT_EQ(io.read(0x10) & 0x4000u, 0x4000u);
    // The EOI is matched by vector, not by pin. It clears Remote IRR, without which the pulse
    // below would be held like the earlier one.
    io.end_of_interrupt(0x49);
    io.pulse(9);
    EXPECT_EQ(sent.size(), 3u);
    entry(4, 0x400, 0);
    io.pulse(4);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[3].kind, IoApic::Message::nmi);
}

TEST(IoApic, RegisterWindow) {
    IoApic io;
    struct Case {
        uint32_t select, value;
    } cases[] = {{0, 0},    {1, IoApic::version}, {2, 0},    {0x10, 0x10000},
                 {0x11, 0}, {0x3E, 0x10000},      {0x3F, 0}, {0x40, 0xFFFFFFFF}};
    // Two registers a pin from 0x10 up make 0x3E and 0x3F the last pin, 23. 0x40 is past the end
    // and reads as all ones. A pin at reset is masked, 0x10000, with destination 0.
    for (const Case &c : cases) {
        io.write(0x00, c.select);
        EXPECT_EQ(io.read(0x00), c.select);
        EXPECT_EQ(io.read(0x10), c.value) << "register 0x" << std::hex << c.select;
    }
    io.write(0x00, 0);
    io.write(0x10, 0xFF000000);
    EXPECT_EQ(io.read(0x10), 0x0F000000u) << "four ID bits";
}

} // namespace
} // namespace hvsim
