// A test guest booted by the Multiboot loader, with shortcuts for its symbols.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "hvsim/machine.h"
#include "hvsim/multiboot_platform.h"

namespace hvsim::testing {

inline std::string guest_path(const std::string &name) {
    return std::string(HVSIM_GUEST_DIR) + "/" + name;
}

struct HostBoot {
    explicit HostBoot(const std::string &guest, MultibootOptions options = {}, Config config = {})
        : machine(config), platform(std::move(options)) {
        machine.load(ElfImage::load_file(guest_path(guest)));
        machine.boot(platform);
    }
    uint32_t sym(std::string_view name) const {
        auto a = machine.symbol(name);
        if (!a)
            ADD_FAILURE() << "no symbol " << name;
        return a.value_or(0);
    }
    // Starts the scenario at `label` instead of the entry.
    void start_at(std::string_view label) { machine.set_reg(UC_X86_REG_EIP, sym(label)); }
    uint32_t word(std::string_view name) { return machine.read32(sym(name)).value_or(0xDEADDEAD); }

    Machine machine;
    MultibootPlatform platform;
};

} // namespace hvsim::testing
