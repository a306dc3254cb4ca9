// The Multiboot host boot: the information record for several memory sizes, the entry
// state, command line and modules and where they lie, and records a test writes itself.
#include <gtest/gtest.h>

#include <cstdio>

#include <fstream>

#include "hvsim/x86/x86_records.h"
#include "tests/hvsim/host_boot.h"

namespace hvsim::testing {
namespace {

// EXPECT is used because gtest's ASSERT macros return without a value, which a function returning
// the record cannot do.
MultibootInfo record_at(Machine &m, uint32_t addr) {
    MultibootInfo info;
    EXPECT_TRUE(m.read_phys(addr, &info, sizeof info));
    return info;
}

// A failed read turns into a text that none of the tests expects, so the caller's comparison fails
// and shows the reason.
std::string text_at(Machine &m, uint32_t addr) {
    return m.read_text(addr, 4096).value_or("<unreadable>");
}

// mem_upper counts the KiB above 1 MiB, not all of RAM: 2 MiB gives 2048 - 1024 = 1024, and 64 MiB
// plus one page of 4096 bytes gives 63 * 1024 + 4 = 64516.
struct MemoryCase {
    uint64_t ram;
    uint32_t mem_upper;
};

TEST(Multiboot, RecordAndEntryStateForSeveralMemorySizes) {
    const MemoryCase cases[] = {{2ull << 20, 1024},
                                {32ull << 20, 31744},
                                {(64ull << 20) + 4096, 64516},
                                {3ull << 30, 3144704}};
    for (const MemoryCase &c : cases) {
        Config config;
        config.ram_size = c.ram;
        HostBoot b("basic_guest", {}, config);
        // The entry_* words are read after the run, once the guest has reached entry_spin; before
        // that they do not yet hold its entry state.
        Result r = b.machine.run();
        ASSERT_EQ(r.spin_address, b.sym("entry_spin")) << c.ram;
        EXPECT_EQ(b.word("entry_eax"), multiboot_loader_magic);
        uint32_t ebx = b.word("entry_ebx");
        EXPECT_EQ(ebx, b.platform.layout().info_addr);
        // The record is read through the address the guest itself received in EBX, so the register
        // and the memory behind it are checked together.
        MultibootInfo info = record_at(b.machine, ebx);
        EXPECT_EQ(info.flags, mb_flags_always) << "no command line, no modules";
        EXPECT_EQ(info.mem_lower, 640u);
        EXPECT_EQ(info.mem_upper, c.mem_upper) << c.ram;
        EXPECT_EQ(text_at(b.machine, info.boot_loader_name), "hvsim");
        // This must hold before the read below, which fills an array of exactly three entries.
        ASSERT_EQ(info.mmap_length, 3 * sizeof(MultibootMmapEntry));
        MultibootMmapEntry map[3];
        ASSERT_TRUE(b.machine.read_phys(info.mmap_addr, map, sizeof map));
        EXPECT_EQ(map[0].base + map[0].length, 640u << 10);
        EXPECT_EQ(map[1].type, 2u) << "the BIOS area is reserved";
        EXPECT_EQ(map[2].base, 1u << 20);
        // The size of 64 MiB plus 4096 bytes matters here: a map rounded to whole MiB would pass
        // the other sizes and fail this one.
        EXPECT_EQ(map[2].base + map[2].length, c.ram) << "the map ends where RAM ends";
        EXPECT_EQ(b.word("entry_cs"), 0x10u);
        EXPECT_EQ(b.word("entry_ds"), 0x18u);
        EXPECT_EQ(b.word("entry_es"), 0x18u);
        EXPECT_EQ(b.word("entry_ss"), 0x18u);
        EXPECT_EQ(b.word("entry_eflags") & (x86::eflags_if | x86::eflags_vm), 0u);
        uint32_t cr0 = b.word("entry_cr0");
        // Both bits are masked in and compared with PE alone, so this asks for protection on and
        // paging off at once.
        EXPECT_EQ(cr0 & (x86::cr0_pe | x86::cr0_pg), x86::cr0_pe);
        // The loader's code and data segments are flat 4 GiB.
        uint64_t code = 0, data = 0;
        // A selector whose low three bits are zero equals the byte offset of its 8-byte descriptor
        // in the GDT, so CS 0x10 is found at base + 0x10 and the data selector 0x18 at base +
        // 0x18.
        b.machine.read_phys(r.registers.gdtr.base + 0x10, &code, 8);
        b.machine.read_phys(r.registers.gdtr.base + 0x18, &data, 8);
        EXPECT_EQ(x86::decode_descriptor(code).limit, 0xFFFFFFFFu);
        EXPECT_EQ(x86::decode_descriptor(data).base, 0u);
        EXPECT_TRUE(x86::decode_descriptor(code).code());
    }
}

// The ranges are half-open, so neighbours that merely touch do not overlap: for [0, 4) and [4, 8)
// the second test is 4 < 4, which is false.
bool overlaps(uint64_t b1, uint64_t e1, uint64_t b2, uint64_t e2) {
    return b1 < e2 && b2 < e1;
}

TEST(Multiboot, CommandLineAndModulesLieOutsideTheImageAndEachOther) {
    MultibootOptions options;
    options.cmdline = "kernel one two=2";
    options.modules.push_back({{'M', 'O', 'D', '1'}, std::string("first")});
    // 5000 bytes take more than one 4096-byte page, so the second module also shows that contents
    // crossing a page boundary arrive whole. Having no name, it must get a null string pointer.
    options.modules.push_back({std::vector<uint8_t>(5000, 0x5A), std::nullopt});
    HostBoot b("basic_guest", std::move(options));
    Result r = b.machine.run();
    ASSERT_EQ(r.reason, EndReason::spin);
    MultibootInfo info = record_at(b.machine, b.word("entry_ebx"));
    EXPECT_EQ(info.flags, mb_flags_always | mb_flag_cmdline | mb_flag_mods);
    EXPECT_EQ(text_at(b.machine, info.cmdline), "kernel one two=2");
    ASSERT_EQ(info.mods_count, 2u);
    MultibootModule mods[2];
    ASSERT_TRUE(b.machine.read_phys(info.mods_addr, mods, sizeof mods));
    EXPECT_EQ(mods[0].mod_end - mods[0].mod_start, 4u);
    EXPECT_EQ(text_at(b.machine, mods[0].string), "first");
    EXPECT_EQ(mods[1].string, 0u) << "a module without a name";
    EXPECT_EQ(mods[1].mod_end - mods[1].mod_start, 5000u);
    std::vector<uint8_t> contents(5000);
    b.machine.read_phys(mods[1].mod_start, contents.data(), contents.size());
    EXPECT_EQ(contents, std::vector<uint8_t>(5000, 0x5A));

    const ElfImage &image = b.machine.image();
    // The lengths include what ends each item: the command line is 16 characters and a NUL,
    // "first" is 5 and a NUL, and the module array is two entries of 16 bytes.
    std::vector<std::pair<uint64_t, uint64_t>> ranges = {
        {b.platform.layout().info_addr, b.platform.layout().info_addr + sizeof(MultibootInfo)},
        {info.cmdline, info.cmdline + 17},
        {info.mods_addr, info.mods_addr + 32},
        {mods[0].string, mods[0].string + 6},
        {mods[0].mod_start, mods[0].mod_end},
        {mods[1].mod_start, mods[1].mod_end}};
    for (size_t i = 0; i < ranges.size(); ++i) {
        auto [b1, e1] = ranges[i];
        EXPECT_FALSE(overlaps(b1, e1, image.lowest_address(), image.end_address())) << i;
        EXPECT_LE(e1, b.machine.ram_size());
        // Starting at i + 1 compares each pair once and keeps a range from being compared with
        // itself.
        for (size_t j = i + 1; j < ranges.size(); ++j)
            EXPECT_FALSE(overlaps(b1, e1, ranges[j].first, ranges[j].second)) << i << " " << j;
    }
    EXPECT_EQ(mods[0].mod_start % 4096, 0u);
    EXPECT_EQ(mods[1].mod_start % 4096, 0u);
}

// Where QEMU's loader puts them: the memory map at 0x9000, the record at 0x9500, and the
// module array, the strings and the loader's name on the page after the kernel, in QEMU's
// order; the modules' contents on the pages after those.
TEST(Multiboot, TheLoadersDataLiesWhereQemusLoaderPutsIt) {
    MultibootOptions options;
    options.cmdline = "k";
    options.modules.push_back({{'M'}, std::string("m1")});
    HostBoot b("basic_guest", std::move(options));
    // Nothing of the loader's between the BIOS data area and the map, before the kernel runs.
    std::vector<uint8_t> low(0x9000 - 0x500);
    // This read has to come before run(): the HostBoot constructor has already placed the loader's
    // data, and the guest has not yet written anything.
    ASSERT_TRUE(b.machine.read_phys(0x500, low.data(), low.size()));
    EXPECT_EQ(low, std::vector<uint8_t>(low.size(), 0));
    b.machine.run();
    EXPECT_EQ(b.word("entry_ebx"), 0x9500u);
    MultibootInfo info = record_at(b.machine, 0x9500);
    EXPECT_EQ(info.mmap_addr, 0x9000u);
    // Rounds up to the next page and leaves an aligned end as it is: 0x101234 becomes 0x102000,
    // while 0x102000 stays.
    const uint32_t after = (b.machine.image().end_address() + 4095) & ~4095u;
    EXPECT_EQ(info.mods_addr, after);
    MultibootModule mod;
    ASSERT_TRUE(b.machine.read_phys(info.mods_addr, &mod, sizeof mod));
    // The one module entry takes 16 bytes. "m1" with its NUL needs 3 bytes and "k" with its NUL
    // needs 2, yet the next item starts 4 bytes on each time, giving the offsets 16, 20 and 24.
    EXPECT_EQ(mod.string, after + 16);
    EXPECT_EQ(info.cmdline, after + 20);
    EXPECT_EQ(info.boot_loader_name, after + 24);
    EXPECT_EQ(mod.mod_start, after + 4096);
}

TEST(Multiboot, TestsMayHandTheImageAnyRecord) {
    MultibootOptions options;
    // The hook receives the machine and the layout by reference. What it sets in l.info ends up in
    // the record in guest memory, while l.eax and l.ebx set the entry registers.
    options.customize = [](Machine &m, MultibootLayout &l) {
        l.info.flags = mb_flag_cmdline;
        l.info.cmdline = 0;
        l.info.mem_upper = 0xFFFFFFFF;
        l.ebx = 0xFFFFF000;
        l.eax = 0;
        m.write32(0x500, 0xCAFEF00D);
    };
    HostBoot b("basic_guest", std::move(options));
    b.machine.run();
    EXPECT_EQ(b.word("entry_ebx"), 0xFFFFF000u);
    EXPECT_EQ(b.word("entry_eax"), 0u);
    // EBX no longer points at the record, so its address is taken from the layout instead of from
    // the guest's entry_ebx.
    MultibootInfo info = record_at(b.machine, b.platform.layout().info_addr);
    EXPECT_EQ(info.flags, mb_flag_cmdline);
    EXPECT_EQ(info.cmdline, 0u);
    EXPECT_EQ(info.mem_upper, 0xFFFFFFFFu);
    EXPECT_EQ(b.machine.read32(0x500), 0xCAFEF00Du);
}

TEST(Multiboot, ModuleArgumentsAndLoaderLimits) {
    std::string path = temp_path("hvsim_module.bin");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before module_from_argument opens it.
    std::ofstream(path, std::ios::binary) << "abc";
    ModuleFile named = module_from_argument(path + "=the name");
    EXPECT_EQ(named.contents, (std::vector<uint8_t>{'a', 'b', 'c'}));
    EXPECT_EQ(named.string, "the name");
    // Without "=name" the path itself becomes the module's string.
    EXPECT_EQ(module_from_argument(path).string, path);
    EXPECT_THROW(module_from_argument(path + ".missing=x"), InputError);
    std::remove(path.c_str());

    // The command line lies after the kernel: one larger than the memory left is refused.
    MultibootOptions huge;
    // 1.5 MiB of text in 2 MiB of RAM would leave 512 KiB for everything else. The refusal comes
    // from the constructor, before any guest code runs.
    huge.cmdline = std::string(1536 * 1024, 'x');
    Config two_mib;
    two_mib.ram_size = 2 << 20;
    EXPECT_THROW(HostBoot("basic_guest", std::move(huge), two_mib), InputError);
    MultibootOptions big_module;
    // The module is as large as the whole RAM, so it cannot fit whatever the size of the kernel.
    big_module.modules.push_back({std::vector<uint8_t>(2 << 20), std::nullopt});
    Config small;
    small.ram_size = 2 << 20;
    EXPECT_THROW(HostBoot("basic_guest", std::move(big_module), small), InputError);
}

} // namespace
} // namespace hvsim::testing
