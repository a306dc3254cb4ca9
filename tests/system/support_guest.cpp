/*
 * Boots the image on a simulated machine under a hypervisor built from the test's config, then
 * lets the test drive it. Booting executes nothing through run or run_until: a test first stops at
 * symbols with run_to, inspecting memory and hypercalls there, and then calls finish for the
 * result.
 */
#include "support_guest.h"

#include <sstream>

#include "support_image.h"

namespace pagepoke_test {

const std::vector<std::string> &passing_log() {
    static const std::vector<std::string> lines = {
        "Well, here I am!",
        "Starting pagepoke",
        "Setting up page directory",
        "Setting up IDT",
        "pagepoke: Write test complete",
        "pagepoke: Read test completed",
        "In page fault handler",
        "Pagepoke passed",
    };
    return lines;
}

hvsim::GuestConfig guest_config(std::set<hvsim::HvBug> bugs, std::optional<uint32_t> frames) {
    hvsim::GuestConfig config;
    config.bugs = std::move(bugs);
    config.frames = frames;
    return config;
}

GuestRun boot_guest(const hvsim::GuestConfig &config) {
    GuestRun run;
    // Both objects live on the heap, so their addresses hold when the GuestRun is returned or
    // moved.
    run.hv = std::make_unique<hvsim::Hypervisor>(config);
    run.machine = std::make_unique<hvsim::Machine>(config.machine);
    run.machine->load(hvsim::ElfImage::load_file(PAGEPOKE_IMAGE_PATH));
    run.machine->boot(*run.hv);
    return run;
}

const hvsim::Result &GuestRun::finish() {
    // The first call runs the machine; later ones return the stored result, a reference valid only
    // while this GuestRun lives.
    if (!result_)
        result_ = machine->run();
    return *result_;
}

bool GuestRun::run_to(const std::string &symbol) {
    if (machine->run_until(symbol))
        return true;
    // This failure does not stop the test, so callers must check for false.
    ADD_FAILURE() << "the run ended before " << symbol << ": " << describe(machine->result());
    return false;
}

std::vector<hvsim::Hypercall> GuestRun::calls(uint32_t op) const {
    std::vector<hvsim::Hypercall> out;
    for (const hvsim::Hypercall &call : hv->hypercalls())
        if (call.op == op)
            out.push_back(call);
    return out;
}

uint32_t GuestRun::phys32(uint32_t paddr) const {
    uint32_t value = 0;
    // A failed read is recorded but execution continues; the initial zero keeps the returned value
    // defined.
    EXPECT_TRUE(machine->read_phys(paddr, &value, sizeof value))
        << "guest-physical 0x" << std::hex << paddr << " is outside RAM";
    return value;
}

uint32_t GuestRun::symbol32(const std::string &name) const {
    return phys32(symbol(name));
}

std::string describe(const hvsim::Result &result) {
    std::ostringstream out;
    out << hvsim::to_string(result.reason) << " " << result.detail;
    if (result.exit_status)
        out << ", status " << *result.exit_status;
    out << "; log:";
    for (const std::string &line : result.log)
        out << "\n  " << line;
    return out.str();
}

} // namespace pagepoke_test
