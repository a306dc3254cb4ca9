// The whole stack on the reference machine: hvsim's host boot runs build/hvkernel with the
// image as its module, and for the pass and each injected bug (hvbug= on hvkernel's command
// line) the guest logs the same lines and ends with the same verdict as the guest road
// (hvsim --hv-bug, the built-in hypervisor).
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string build_dir = PAGEPOKE_BUILD_DIR;

std::vector<std::string> program_lines(const std::string &args, int &status) {
    std::string out;
    FILE *pipe = popen((std::string(HVSIM_PROGRAM) + " " + args + " 2>&1").c_str(), "r");
    if (!pipe)
        return {};
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0)
        out.append(buf, n);
    const int raw = pclose(pipe);
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

class WholeStack : public testing::TestWithParam<const char *> {};

TEST_P(WholeStack, SameLogAndVerdictAsTheGuestRoad) {
    const std::string bug = GetParam();
    int road_status = -1, stack_status = -1;
    std::vector<std::string> road = program_lines(
        (bug == "none" ? "" : "--hv-bug " + bug + " ") + build_dir + "/pagepoke", road_status);
    std::vector<std::string> stack =
        program_lines("--host --mem 128M " + build_dir + "/hvkernel --module " + build_dir +
                          "/pagepoke" + (bug == "none" ? "" : " --cmdline hvbug=" + bug),
                      stack_status);
    ASSERT_FALSE(road.empty());
    ASSERT_FALSE(stack.empty());
    EXPECT_EQ(stack_status, 0) << "hvkernel ends by halting: " << stack.back();
    EXPECT_EQ(stack.back().rfind("machine halted at ", 0), 0u) << stack.back();
    // The guest's lines: everything but hvkernel's own and the machine's summary.
    std::vector<std::string> guest;
    for (size_t i = 0; i + 1 < stack.size(); ++i)
        if (stack[i].rfind("hvkernel:", 0) != 0)
            guest.push_back(stack[i]);
    // The guest road's own notes ("hvsim: the instruction at ...") are not the guest's.
    road.erase(std::remove_if(road.begin(), road.end(),
                              [](const std::string &l) { return l.rfind("hvsim: ", 0) == 0; }),
               road.end());
    ASSERT_EQ(guest.size(), road.size()) << bug;
    for (size_t i = 0; i + 1 < road.size(); ++i)
        EXPECT_EQ(guest[i], road[i]) << bug << ", line " << i;
    // The verdict: the same line, byte for byte (both hypervisors word it from the rule book).
    EXPECT_EQ(guest.back(), road.back());
}

INSTANTIATE_TEST_SUITE_P(Bugs, WholeStack,
                         testing::Values("none", "stale-tlb", "no-user-check", "iret-returns",
                                         "spurious-tick", "ignore-directory", "shifted-frames",
                                         "early-fault"),
                         [](const auto &info) {
                             std::string name = info.param;
                             for (char &c : name)
                                 if (c == '-')
                                     c = '_';
                             return name;
                         });

} // namespace
