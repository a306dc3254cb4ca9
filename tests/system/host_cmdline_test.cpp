// The command line of a loader boot on the reference machine, read at payload_main: the
// argument and environment vectors in their one heap block, and the kernel name the
// simulator was told.
#include <gmock/gmock.h>

#include <cstring>
#include <functional>

#include "host_run.h"

namespace {

using Names = std::vector<std::optional<std::string>>;
using Strings = std::vector<std::string>;

struct CmdlineCase {
    const char *name;
    std::optional<std::string> cmdline; // nullopt: flag 0x4 clear
    Names argv;
    Strings envp;
    std::optional<std::string> kernel_name; // nullopt: reported as null

    friend void PrintTo(const CmdlineCase &c, std::ostream *os) { *os << c.name; }
};

class HostCmdline : public testing::TestWithParam<CmdlineCase> {};

TEST_P(HostCmdline, VectorsAndKernelName) {
    const CmdlineCase &c = GetParam();
    hvsim::MultibootOptions options;
    options.cmdline = c.cmdline;
    host_boot::HostBoot b = host_boot::boot(options);
    ASSERT_TRUE(b.run_to("payload_main"));

    const host_boot::PayloadArgs a = b.payload_args();
    EXPECT_EQ(a.argc, static_cast<int32_t>(c.argv.size()));
    EXPECT_EQ(a.argv_strings, c.argv);
    EXPECT_EQ(a.envp_strings, c.envp);
    if (c.cmdline) {
        // One _malloc block: argv, null, envp, null; its size word is the request + 4.
        EXPECT_EQ(a.envp, a.argv + 4 * (a.argc + 1));
        EXPECT_EQ(a.block_header, 4 * (c.argv.size() + c.envp.size() + 2) + 4);
        EXPECT_EQ(a.argv % 8, 4u) << "a _malloc block";
    } else {
        EXPECT_EQ(a.envp, a.argv + 4) << "the static defaults share their null";
    }

    const hvsim::Result r = b.finish();
    ASSERT_TRUE(r.kernel_name.has_value()) << "reported";
    EXPECT_EQ(*r.kernel_name, c.kernel_name);
    EXPECT_EQ(r.log.size(), 4u) << "the refusal follows as usual";
}

INSTANTIATE_TEST_SUITE_P(
    Lines, HostCmdline,
    testing::Values(
        CmdlineCase{"None", std::nullopt, {"kernel"}, {}, "kernel"},
        CmdlineCase{"NameAfterAnAssignment", "a=1 b c", {"b", "c"}, {"a=1"}, "b"},
        CmdlineCase{"ThreeTokens", "one two=2 three", {"one", "three"}, {"two=2"}, "one"},
        CmdlineCase{"Empty", "", {}, {}, std::nullopt},
        CmdlineCase{"OnlyDelimiters", " \t\n\r\f\v ", {}, {}, std::nullopt},
        CmdlineCase{"OnlyAssignments", "x=1 y=2", {}, {"x=1", "y=2"}, std::nullopt},
        CmdlineCase{"TabsAndLineFeeds", "\tk\n\nv=1\t\tw \n", {"k", "w"}, {"v=1"}, "k"}),
    [](const testing::TestParamInfo<CmdlineCase> &info) { return std::string(info.param.name); });

// The command line stays where the loader put it, cut in place: each token is followed by
// a zero where its first delimiter stood.
TEST(HostCmdlineText, CutInPlace) {
    hvsim::MultibootOptions options;
    options.cmdline = "ab  c=d\t\te";
    host_boot::HostBoot b = host_boot::boot(options);
    ASSERT_TRUE(b.run_to("payload_main"));
    std::string after(options.cmdline->size() + 1, '?');
    ASSERT_TRUE(
        b.machine->read_phys(b.platform->layout().cmdline_addr, after.data(), after.size()));
    EXPECT_EQ(after, std::string("ab\0 c=d\0\te\0", after.size()));
    const host_boot::PayloadArgs a = b.payload_args();
    EXPECT_EQ(a.argv_strings[0], "ab");
    EXPECT_EQ(b.phys32(a.argv), b.platform->layout().cmdline_addr) << "not copied";
}

// 64 KiB of short tokens: some 20000 pointers, far more than the 4 KiB boot stack holds.
TEST(HostCmdlineText, SixtyFourKibLine) {
    std::string line;
    Names want_argv;
    Strings want_envp;
    for (unsigned i = 0; line.size() < 0x10000 - 8; ++i) {
        const std::string word(1, static_cast<char>('a' + i % 26));
        if (i % 4 == 3) {
            want_envp.push_back(word + "=" + std::to_string(i % 10));
            line += want_envp.back();
        } else {
            want_argv.push_back(word);
            line += word;
        }
        line += i % 7 == 0 ? "\n" : " ";
    }
    line.resize(0x10000 - 1, '\t');

    hvsim::MultibootOptions options;
    options.cmdline = line;
    host_boot::HostBoot b = host_boot::boot(options);
    ASSERT_TRUE(b.run_to("payload_main"));
    const host_boot::PayloadArgs a = b.payload_args();
    EXPECT_EQ(a.argc, static_cast<int32_t>(want_argv.size()));
    EXPECT_EQ(a.argv_strings, want_argv);
    EXPECT_EQ(a.envp_strings, want_envp);
    EXPECT_EQ(a.block_header, 4 * (want_argv.size() + want_envp.size() + 2) + 4);

    // The boot stack is zero at load; the deepest byte written so far shows how much of it
    // start-up used. Keeping the tokens on it would take some 80 KiB.
    std::vector<uint8_t> stack(4096);
    ASSERT_TRUE(b.machine->read_phys(b.symbol("boot_stack"), stack.data(), stack.size()));
    const size_t untouched =
        std::find_if(stack.begin(), stack.end(), [](uint8_t v) { return v != 0; }) - stack.begin();
    EXPECT_GT(untouched, 3072u) << "start-up used " << 4096 - untouched << " bytes of stack";

    const hvsim::Result r = b.finish();
    EXPECT_EQ(r.kernel_name, "a");
    EXPECT_THAT(r.spin_symbol, testing::StartsWith("panic"));
    EXPECT_EQ(r.log.size(), 4u);
}

// A record that sets the command-line flag with address 0 has no command line.
TEST(HostCmdlineText, FlagWithAddressZeroIsNoCommandLine) {
    host_boot::HostBoot b = host_boot::boot(host_boot::with_record([](hvsim::MultibootInfo &i) {
        i.flags |= 0x4u;
        i.cmdline = 0;
    }));
    ASSERT_TRUE(b.run_to("payload_main"));
    const host_boot::PayloadArgs a = b.payload_args();
    EXPECT_EQ(a.argc, 1);
    EXPECT_EQ(a.argv_strings, Names{"kernel"});
    EXPECT_EQ(b.finish().kernel_name, "kernel");
}

// The information record placed where a free stretch of the pool begins: in lower memory
// right after a command line that ends at 0x9108, and at the first 8-byte boundary after the
// image. The scan keeps the record's 52-byte base out of the pool, so the first free-block
// header does not land on its flags and the command line survives.
struct RecordCase {
    const char *name;
    uint32_t cmdline_addr; // 0: where the loader put it
    std::function<uint32_t(hvsim::Machine &)> record_addr;

    friend void PrintTo(const RecordCase &c, std::ostream *os) { *os << c.name; }
};

class HostRecordPlacement : public testing::TestWithParam<RecordCase> {};

constexpr uint32_t RECORD_BASE_SIZE = 52; // flags up to and including mmap_addr

TEST_P(HostRecordPlacement, CommandLineAndRecordSurvive) {
    const RecordCase &c = GetParam();
    hvsim::MultibootOptions options;
    options.cmdline = "a=1 b c"; // 8 bytes with its terminator
    uint32_t record = 0;
    hvsim::MultibootInfo written;
    options.customize = [&](hvsim::Machine &m, hvsim::MultibootLayout &l) {
        if (c.cmdline_addr != 0) {
            ASSERT_TRUE(m.write_phys(c.cmdline_addr, options.cmdline->c_str(), 8));
            l.info.cmdline = c.cmdline_addr;
        }
        record = c.record_addr(m);
        l.info_addr = l.ebx = record;
        written = l.info;
    };
    host_boot::HostBoot b = host_boot::boot(options);
    ASSERT_TRUE(b.run_to("payload_main"));

    const host_boot::PayloadArgs a = b.payload_args();
    EXPECT_EQ(a.info, record);
    EXPECT_EQ(a.argv_strings, Names({"b", "c"}));
    EXPECT_EQ(a.envp_strings, Strings{"a=1"});
    uint8_t now[RECORD_BASE_SIZE];
    ASSERT_TRUE(b.machine->read_phys(record, now, sizeof now));
    EXPECT_EQ(std::memcmp(now, &written, sizeof now), 0) << "the record's base was overwritten";
    for (const auto &[begin, end] : b.pool())
        EXPECT_TRUE(end <= record || begin >= record + RECORD_BASE_SIZE)
            << std::hex << "free block [0x" << begin << ", 0x" << end << ") holds the record";
    EXPECT_EQ(b.finish().kernel_name, "b");
}

INSTANTIATE_TEST_SUITE_P(
    FreeStretchStarts, HostRecordPlacement,
    testing::Values(RecordCase{"LowerMemoryAfterTheCommandLine", 0x9100,
                               [](hvsim::Machine &) { return 0x9108u; }},
                    RecordCase{"FirstGranuleAfterTheImage", 0,
                               [](hvsim::Machine &m) {
                                   return (m.symbol("boot_image_end").value_or(0) + 7u) & ~7u;
                               }}),
    [](const testing::TestParamInfo<RecordCase> &info) { return std::string(info.param.name); });

} // namespace
