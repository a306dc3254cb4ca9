// Runs the image on a real Multiboot loader (QEMU's own, or GRUB 2 from an ISO) through
// scripts/qemu-log and hands back what it collected: the log lines and kernel name
// seen at the marker instructions, the Multiboot record the loader built, the registers at
// entry and at the final spin, and the screen at both moments.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace loader {

inline const std::string image_path = PAGEPOKE_IMAGE_PATH;
inline const std::string source_dir = PAGEPOKE_SOURCE_DIR;

struct Run {
    int status = -1;                   // of qemu-log: 0 once the machine reached a spin
    std::string output;                // its stdout and stderr
    nlohmann::json result;             // the collector's result.json; null when the run failed
    std::vector<uint8_t> screen;       // 4000 bytes at 0xB8000 at the end
    std::vector<uint8_t> screen_entry; // the same at the image's entry

    std::vector<std::string> log() const { return result.at("log"); }
    uint32_t reg(const char *name) const { return result.at("registers").at(name); }
    uint32_t entry_reg(const char *name) const { return result.at("entry").at(name); }
    std::string end_where() const { return result.at("end").at("where"); }
    std::string end_reason() const { return result.at("reason"); }
    const nlohmann::json &info() const { return result.at("info"); }
    // The kernel name the image reported: nullopt for a null pointer. Fails the test when
    // no report was made.
    std::optional<std::string> kernel_name() const {
        EXPECT_TRUE(result.at("kernel_name_reported").get<bool>()) << "no kernel-name report";
        const auto &name = result.at("kernel_name");
        if (name.is_null())
            return std::nullopt;
        return name.get<std::string>();
    }
};

inline std::string quote(const std::string &s) {
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

inline std::vector<uint8_t> read_bytes(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A directory of this test's own under the build tree: runs of different tests never share
// files, so CTest may run them side by side.
inline std::filesystem::path test_dir() {
    const testing::TestInfo *t = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(t->test_suite_name()) + "." + t->name();
    for (char &c : name)
        if (c == '/')
            c = '_';
    const std::filesystem::path dir =
        std::filesystem::path(PAGEPOKE_BUILD_DIR) / "loader-runs" / name;
    std::filesystem::create_directories(dir);
    return dir;
}

// scripts/qemu-log with the given options over `image`.
inline Run run_image(const std::string &image, const std::vector<std::string> &options) {
    const std::filesystem::path dir = test_dir();
    std::string command =
        quote(source_dir + "/scripts/qemu-log") + " --image " + quote(image) + " --timeout 60";
    for (const std::string &o : options)
        command += " " + quote(o);
    command += " " + quote(dir.string()) + " 2>&1";

    Run r;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot start " << command;
        return r;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        r.output.append(buffer, n);
    const int raw = pclose(pipe);
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::ifstream json(dir / "result.json");
    if (json)
        r.result = nlohmann::json::parse(json);
    r.screen = read_bytes(dir / "screen.bin");
    r.screen_entry = read_bytes(dir / "screen-entry.bin");
    return r;
}

// The same with the image build/pagepoke.
inline Run run(const std::vector<std::string> &options) {
    return run_image(image_path, options);
}

// Builds an ISO with scripts/make-iso; an empty menu text means scripts/grub.cfg, the
// menu that `make iso` uses.
inline std::string make_iso(const std::string &menu = "") {
    const std::filesystem::path dir = test_dir();
    std::string command = quote(source_dir + "/scripts/make-iso") + " " + quote(image_path) + " " +
                          quote((dir / "boot.iso").string());
    if (!menu.empty()) {
        std::ofstream(dir / "grub.cfg") << menu;
        command += " " + quote((dir / "grub.cfg").string());
    }
    EXPECT_EQ(std::system((command + " 2>&1").c_str()), 0) << command;
    return (dir / "boot.iso").string();
}

// The checks every run that reached payload_main's refusal shares: the four log lines, the
// panic's spin, and the processor as the host path leaves it (its own code and data
// selectors, CR0.EM added to what the loader left, interrupts still disabled), and a
// screen the refusal did not touch.
inline void expect_refusal(const Run &r) {
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.log(), (std::vector<std::string>{"Well, here I am!", "Not a guest?",
                                                 "This payload is guest-only",
                                                 "This payload is guest-only"}));
    EXPECT_EQ(r.end_reason(), "spin");
    EXPECT_NE(r.end_where().find("(panic+"), std::string::npos) << r.end_where();
    EXPECT_EQ(r.entry_reg("eax"), 0x2BADB002u);
    EXPECT_EQ(r.reg("cs"), 0x10u);
    for (const char *seg : {"ds", "es", "fs", "gs", "ss"})
        EXPECT_EQ(r.reg(seg), 0x18u) << seg;
    EXPECT_EQ(r.reg("cr0"), r.entry_reg("cr0") | 0x4u);
    EXPECT_EQ(r.reg("eflags") & 0x200u, 0u) << "interrupts stay disabled";
    ASSERT_EQ(r.screen.size(), 4000u);
    EXPECT_EQ(r.screen, r.screen_entry) << "the refusal leaves the screen alone";
}

// The screen after a fatal fill: `copies` copies of `text` in attribute 0x0D from the
// top-left cell, and every cell after them as it was when the image was entered.
inline void expect_fill(const Run &r, const std::string &text, int copies, int untouched) {
    ASSERT_EQ(r.screen.size(), 4000u);
    ASSERT_EQ(r.screen_entry.size(), 4000u);
    const size_t filled = text.size() * copies;
    ASSERT_EQ((filled + untouched) * 2, 4000u) << "the case's own arithmetic";
    for (size_t cell = 0; cell < filled; ++cell) {
        ASSERT_EQ(r.screen[2 * cell], static_cast<uint8_t>(text[cell % text.size()]))
            << "cell " << cell;
        ASSERT_EQ(r.screen[2 * cell + 1], 0x0D) << "cell " << cell;
    }
    const std::vector<uint8_t> tail(r.screen.begin() + filled * 2, r.screen.end());
    const std::vector<uint8_t> tail_before(r.screen_entry.begin() + filled * 2,
                                           r.screen_entry.end());
    EXPECT_EQ(tail, tail_before) << "the last " << untouched << " cells are untouched";
    EXPECT_NE(tail, std::vector<uint8_t>(tail.size(), 0)) << "a blank tail would prove little";
}

} // namespace loader
