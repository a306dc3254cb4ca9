// The memory scan of a loader boot on the reference machine, with the record's memory sizes
// and the loader's strings and modules placed where each case says. The pool is read twice:
// right after the scan (at the start-up path's first removal), and at payload_main, when
// only [1 MiB, 16 MiB) is left of it.
#include <gmock/gmock.h>

#include <functional>

#include "host_run.h"

namespace {

using host_boot::Ranges;

constexpr uint32_t MIB = 0x100000;
constexpr uint32_t RAM_END = 32 * MIB;

struct Placement {
    hvsim::Machine &m;
    hvsim::MultibootInfo &info;

    void text(uint32_t at, const std::string &s) {
        ASSERT_TRUE(m.write_phys(at, s.c_str(), s.size() + 1));
    }
    void cmdline(uint32_t at, const std::string &s) {
        text(at, s);
        info.flags |= 0x4u;
        info.cmdline = at;
    }
    void modules(uint32_t at, const std::vector<hvsim::MultibootModule> &mods, uint32_t count) {
        ASSERT_TRUE(m.write_phys(at, mods.data(), mods.size() * sizeof mods[0]));
        info.flags |= 0x8u;
        info.mods_addr = at;
        info.mods_count = count;
    }
};

struct ScanCase {
    const char *name;
    std::function<void(Placement &)> place;
    // The free blocks right after the scan, given the image's end rounded up to 8 (E) and
    // the loader's layout; the 16 MiB region boundary splits blocks.
    std::function<Ranges(uint32_t E, const hvsim::MultibootLayout &)> want;

    friend void PrintTo(const ScanCase &c, std::ostream *os) { *os << c.name; }
};

// The blocks of `all` that lie in [1 MiB, 16 MiB): what the two removals leave.
Ranges middle_only(const Ranges &all) {
    Ranges out;
    for (const auto &r : all)
        if (r.first >= MIB && r.second <= 16 * MIB)
            out.push_back(r);
    return out;
}

// `all` without [cut.first, cut.second).
Ranges without(const Ranges &all, host_boot::Range cut) {
    Ranges out;
    for (const auto &r : all) {
        if (r.first < cut.first)
            out.emplace_back(r.first, std::min(r.second, cut.first));
        if (r.second > cut.second)
            out.emplace_back(std::max(r.first, cut.second), r.second);
    }
    return out;
}

class HostScan : public testing::TestWithParam<ScanCase> {};

TEST_P(HostScan, FreeBlocksAfterTheScanAndAtPayloadMain) {
    const ScanCase &c = GetParam();
    hvsim::MultibootOptions options;
    options.customize = [&](hvsim::Machine &m, hvsim::MultibootLayout &l) {
        Placement p{m, l.info};
        c.place(p);
    };
    host_boot::HostBoot b = host_boot::boot(options);
    const Ranges want = c.want(b.image_end8(), b.platform->layout());

    ASSERT_TRUE(b.run_to("lmm_remove_free"));
    const uint32_t caller = b.phys32(b.machine->reg(UC_X86_REG_ESP));
    ASSERT_THAT(b.machine->describe(caller), testing::HasSubstr("(boot_host_start+"))
        << "the first removal comes straight after the scan";
    EXPECT_EQ(b.pool(), want);

    // At payload_main the pool has also given the parser its vector block (when there is a
    // command line): its size word lies in front of argv.
    ASSERT_TRUE(b.run_to("payload_main"));
    Ranges left = middle_only(want);
    if (b.platform->layout().info.flags & 0x4u) {
        const uint32_t argv = b.payload_args().argv;
        const uint32_t taken = (b.phys32(argv - 4) + 7u) & ~7u;
        left = without(left, {argv - 4, argv - 4 + taken});
    }
    EXPECT_EQ(b.pool(), left);
    EXPECT_EQ(b.finish().log.size(), 4u);
}

// Lower memory without the information record, which the loader puts at 0x9500 (where
// QEMU's loader puts it): its 52-byte base part, rounded up to the pool's granule, is kept out.
const Ranges LOW = {{0x500, 0x9500}, {0x9538, 0xA0000}};

Ranges join(Ranges a, const Ranges &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

INSTANTIATE_TEST_SUITE_P(
    Records, HostScan,
    testing::Values(
        ScanCase{"Plain", [](Placement &) {},
                 [](uint32_t E, auto &) {
                     return join(LOW, {{E, 16 * MIB}, {16 * MIB, RAM_END}});
                 }},
        ScanCase{"QemuLowerMemory", [](Placement &p) { p.info.mem_lower = 639; },
                 [](uint32_t E, auto &) {
                     return Ranges{
                         {0x500, 0x9500}, {0x9538, 639 * 1024}, {E, 16 * MIB}, {16 * MIB, RAM_END}};
                 }},
        ScanCase{"NoLowerMemory", [](Placement &p) { p.info.mem_lower = 0; },
                 [](uint32_t E, auto &) {
                     return Ranges{{E, 16 * MIB}, {16 * MIB, RAM_END}};
                 }},
        ScanCase{"LowerMemoryEndsBelowBiosData", [](Placement &p) { p.info.mem_lower = 1; },
                 [](uint32_t E, auto &) {
                     return Ranges{{E, 16 * MIB}, {16 * MIB, RAM_END}};
                 }},
        // In low memory, after the record.
        ScanCase{"CommandLineInLowerMemory",
                 [](Placement &p) { p.cmdline(0x9600, "lower=1 memory"); },
                 [](uint32_t E, auto &) {
                     return Ranges{{0x500, 0x9500},
                                   {0x9538, 0x9600},
                                   {0x9610, 0xA0000},
                                   {E, 16 * MIB},
                                   {16 * MIB, RAM_END}};
                 }},
        // 20 characters and the terminator at 4 MiB: [0x400000, 0x400015).
        ScanCase{"CommandLineInUpperMemory",
                 [](Placement &p) { p.cmdline(0x400000, "01234567890123456789"); },
                 [](uint32_t E, auto &) {
                     return join(LOW, {{E, 0x400000}, {0x400018, 16 * MIB}, {16 * MIB, RAM_END}});
                 }},
        ScanCase{"ModuleInUpperMemory",
                 [](Placement &p) {
                     p.text(0x600000, "mod");
                     p.modules(0x500000, {{0x700000, 0x710000, 0x600000, 0}}, 1);
                 },
                 [](uint32_t E, auto &) {
                     return join(LOW, {{E, 0x500000},
                                       {0x500010, 0x600000},
                                       {0x600008, 0x700000},
                                       {0x710000, 16 * MIB},
                                       {16 * MIB, RAM_END}});
                 }},
        ScanCase{"ModuleWithoutName",
                 [](Placement &p) {
                     p.modules(0x500000, {{0x700000, 0x700100, 0, 0}}, 1);
                 },
                 [](uint32_t E, auto &) {
                     return join(LOW, {{E, 0x500000},
                                       {0x500010, 0x700000},
                                       {0x700100, 16 * MIB},
                                       {16 * MIB, RAM_END}});
                 }},
        ScanCase{"ModuleFlagWithCountZero",
                 [](Placement &p) {
                     p.modules(0x500000, {{0x700000, 0x710000, 0, 0}}, 0);
                 },
                 [](uint32_t E, auto &) {
                     return join(LOW, {{E, 16 * MIB}, {16 * MIB, RAM_END}});
                 }},
        // Command line [0xFFFFF0, 0x1000005) across 16 MiB, contents [16 MiB, 17 MiB)
        // overlapping it, the array touching the contents, the name touching the array.
        ScanCase{"TouchingAndOverlappingRanges",
                 [](Placement &p) {
                     p.cmdline(0xFFFFF0, "01234567890123456789");
                     p.text(0x1100010, "ab");
                     p.modules(0x1100000, {{0x1000000, 0x1100000, 0x1100010, 0}}, 1);
                 },
                 [](uint32_t E, auto &) {
                     return join(LOW, {{E, 0xFFFFF0}, {0x1100018, RAM_END}});
                 }},
        // Exactly 4 GiB and beyond: no wrap-around to an empty pool.
        ScanCase{"UpperMemoryReachingFourGib", [](Placement &p) { p.info.mem_upper = 4193280; },
                 [](uint32_t E, auto &) {
                     return join(LOW, {{E, 16 * MIB}, {16 * MIB, 0xFFFFFFF8}});
                 }},
        ScanCase{"UpperMemoryPastFourGib", [](Placement &p) { p.info.mem_upper = 4193280 + 4096; },
                 [](uint32_t E, auto &) {
                     return join(LOW, {{E, 16 * MIB}, {16 * MIB, 0xFFFFFFF8}});
                 }}),
    [](const testing::TestParamInfo<ScanCase> &info) { return std::string(info.param.name); });

} // namespace
