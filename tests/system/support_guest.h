// Guest boots of the real image under the reference hypervisor, kept alive after the run so
// that a test can read guest memory, the hypercall trace and the delivered events.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hvsim/engine/machine.h"
#include "hvsim/hypervisor/hypervisor.h"

namespace pagepoke_test {

// Hypercall operations the paging test makes.
enum : uint32_t {
    op_exit = 1,
    op_iret = 2,
    op_set_idt_entry = 3,
    op_set_page_directory = 6,
    op_invalidate_page = 7,
};

constexpr uint32_t window_base = 0x66800000;
constexpr uint32_t window_pages = 1024;
constexpr uint32_t probe_offset = 0x9F1;
constexpr uint32_t window_frames = 0x1000000; // the window's memory: 16 MiB to 20 MiB

// The eight lines of a passing run, in order (a function: test tables built during static
// initialisation use it).
const std::vector<std::string> &passing_log();

struct GuestRun {
    std::unique_ptr<hvsim::Hypervisor> hv;
    std::unique_ptr<hvsim::Machine> machine;

    // Runs to the end (once) and gives the result.
    const hvsim::Result &finish();
    // Stops before the first instruction of `symbol`; false (with a failure) when the run
    // ended first.
    bool run_to(const std::string &symbol);

    // The calls of one operation, in order.
    std::vector<hvsim::Hypercall> calls(uint32_t op) const;
    // Guest-physical reads; the image's own addresses are physical ones.
    uint32_t phys32(uint32_t paddr) const;
    uint32_t symbol32(const std::string &name) const;

  private:
    std::optional<hvsim::Result> result_;
};

// A configuration with the given bugs and, optionally, the frame count in EBX.
hvsim::GuestConfig guest_config(std::set<hvsim::HvBug> bugs = {},
                                std::optional<uint32_t> frames = {});

// Loads the image and boots it (registers at entry set); nothing has run yet.
GuestRun boot_guest(const hvsim::GuestConfig &config);

// Everything a failed check needs to see: the end reason, the status and the log.
std::string describe(const hvsim::Result &result);

} // namespace pagepoke_test
