// The hypervisor's test guest (guests/hv_guest.S) booted as a guest, with shortcuts for its
// symbols and scenario inputs.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "hvsim/engine/machine.h"
#include "hvsim/hypervisor/hypervisor.h"

namespace hvsim::testing {

// The first words of the guest's frame_a and frame_b.
constexpr uint32_t mark_a = 0xAAAA0001, mark_b = 0xBBBB0002;

inline GuestConfig with_bug(HvBug b) {
    GuestConfig c;
    c.bugs.insert(b);
    return c;
}

struct GuestBoot {
    explicit GuestBoot(GuestConfig config = {}) : machine(config.machine), hv(std::move(config)) {
        machine.load(ElfImage::load_file(std::string(HVSIM_GUEST_DIR) + "/hv_guest"));
        machine.boot(hv);
    }
    uint32_t sym(std::string_view name) const {
        auto a = machine.symbol(name);
        if (!a)
            ADD_FAILURE() << "no symbol " << name;
        return a.value_or(0);
    }
    // Inputs are written before the run, when every address is still its own physical one.
    void set(std::string_view name, uint32_t value, uint32_t index = 0) {
        machine.write_phys(sym(name) + 4 * index, &value, 4);
    }
    uint32_t word(std::string_view name, uint32_t index = 0) const {
        uint32_t v = 0xDEADDEAD;
        machine.read_phys(sym(name) + 4 * index, &v, 4);
        return v;
    }
    Result run(std::string_view scenario) {
        machine.set_reg(UC_X86_REG_EIP, sym(scenario));
        return machine.run();
    }

    Machine machine;
    Hypervisor hv;
};

// The exit status, or a readable stand-in when the guest did not exit.
inline std::string outcome(const Result &r) {
    return r.exit_status ? std::to_string(*r.exit_status) : "no exit: " + r.detail;
}

} // namespace hvsim::testing
