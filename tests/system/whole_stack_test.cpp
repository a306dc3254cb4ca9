// The whole stack on the reference machine: hvsim's host boot runs build/hvkernel with the
// image as its module, with no options but the bug, and for the pass and each injected bug
// (hvbug= on hvkernel's command line) the guest logs the same lines as on the guest road
// (hvsim --hv-bug, the built-in hypervisor) and the run ends with the same verdict: the
// same final line where the guest exits (the PC ends the run at the guest's own hv_exit),
// and the same exit status and JSON `pass` on both roads, 0 only for the pass.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "support_program.h"

namespace {

using pagepoke_test::lines_of;
using pagepoke_test::run_hvsim;
using pagepoke_test::scratch_path;

const std::string build_dir = PAGEPOKE_BUILD_DIR;

bool json_pass(const std::string &path) {
    std::ifstream in(path);
    const nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
    std::remove(path.c_str());
    return j.is_object() && j["pass"] == true;
}

// A bug, and the PC's TLB ("engine" or "strict").
class WholeStack : public testing::TestWithParam<std::tuple<const char *, const char *>> {};

TEST_P(WholeStack, SameLogVerdictAndExitStatusAsTheGuestRoad) {
    const std::string bug = std::get<0>(GetParam()), tlb = std::get<1>(GetParam());
    const std::string road_json = scratch_path("road.json"),
                      stack_json = scratch_path("stack.json");
    const auto road = run_hvsim((bug == "none" ? "" : "--hv-bug " + bug + " ") + build_dir +
                                "/pagepoke --json " + road_json);
    const auto stack = run_hvsim(
        "--host --tlb " + tlb + " " + build_dir + "/hvkernel --module " + build_dir + "/pagepoke" +
        (bug == "none" ? "" : " --cmdline hvbug=" + bug) + " --json " + stack_json);
    const std::vector<std::string> road_lines = lines_of(road.out),
                                   stack_lines = lines_of(stack.out);
    ASSERT_FALSE(road_lines.empty());
    ASSERT_FALSE(stack_lines.empty()) << stack.err;
    EXPECT_EQ(road.status, bug == "none" ? 0 : 1) << road_lines.back();
    EXPECT_EQ(stack.status, road.status) << stack_lines.back();
    EXPECT_EQ(json_pass(stack_json), bug == "none");
    EXPECT_EQ(json_pass(road_json), bug == "none");
    // The guest's lines: everything but hvkernel's own, a log line of hvkernel's that reads
    // like a verdict, and the final line.
    std::vector<std::string> guest;
    // The guest road's own notes ("hvsim: the instruction at ...") are not the guest's.
    std::vector<std::string> road_guest;
    for (const std::string &l : road_lines)
        if (l.rfind("hvsim: ", 0) != 0)
            road_guest.push_back(l);
    for (size_t i = 0; i + 1 < stack_lines.size(); ++i)
        if (stack_lines[i].rfind("hvkernel:", 0) != 0 && stack_lines[i].rfind("log: ", 0) != 0)
            guest.push_back(stack_lines[i]);
    ASSERT_EQ(guest.size() + 1, road_guest.size()) << bug;
    for (size_t i = 0; i < guest.size(); ++i)
        EXPECT_EQ(guest[i], road_guest[i]) << bug << ", line " << i;
    // The verdict: the same final line, byte for byte, a guest's exit or a hypervisor's own
    // diagnosis (both hypervisors word it from the rule book, kernel/hv/hv_rules.h).
    EXPECT_EQ(stack_lines.back(), road_lines.back());
}

INSTANTIATE_TEST_SUITE_P(Bugs, WholeStack,
                         testing::Combine(testing::Values("none", "stale-tlb", "no-user-check",
                                                          "iret-returns", "spurious-tick",
                                                          "ignore-directory", "shifted-frames",
                                                          "early-fault"),
                                          testing::Values("engine", "strict")),
                         [](const auto &info) {
                             std::string name = std::string(std::get<0>(info.param)) + "_" +
                                                std::get<1>(info.param);
                             for (char &c : name)
                                 if (c == '-')
                                     c = '_';
                             return name;
                         });

// A hypervisor that cannot start fails; it never passes.
TEST(WholeStack, AHypervisorThatCannotStartFails) {
    const std::string stack =
        "--host " + build_dir + "/hvkernel --module " + build_dir + "/pagepoke";
    for (const std::string &args : {stack + " --cmdline hvbug=no-such-bug", stack + " --mem 16M",
                                    stack + " --cmdline guestmem=1"}) {
        const auto p = run_hvsim(args);
        EXPECT_EQ(p.status, 1) << args << ": " << p.out << p.err;
        ASSERT_FALSE(lines_of(p.out).empty()) << args;
        EXPECT_EQ(lines_of(p.out).back().rfind("guest did not exit (fail: ", 0), 0u) << p.out;
    }
}

} // namespace
