// Loader boots of the real image on the reference machine: its Multiboot loader builds the
// record (a test may rewrite any of it before entry), and the test stops the image where it
// likes and reads its state through the image's symbols.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hvsim/engine/machine.h"
#include "hvsim/pc/multiboot_platform.h"

namespace host_boot {

inline const std::string image_path = PAGEPOKE_IMAGE_PATH;

using Range = std::pair<uint32_t, uint32_t>; // [begin, end)
using Ranges = std::vector<Range>;

// The arguments payload_main received, read from its frame at its first instruction.
struct PayloadArgs {
    uint32_t info = 0;
    int32_t argc = 0;
    uint32_t argv = 0, envp = 0;
    std::vector<std::optional<std::string>> argv_strings; // up to the null, none null
    std::vector<std::string> envp_strings;
    uint32_t block_header = 0; // the _malloc size word in front of argv
};

struct HostBoot {
    std::unique_ptr<hvsim::MultibootPlatform> platform;
    std::unique_ptr<hvsim::Machine> machine;
    hvsim::Registers at_entry; // as the loader handed over

    uint32_t symbol(const std::string &name) const {
        const auto a = machine->symbol(name);
        EXPECT_TRUE(a.has_value()) << "no symbol " << name;
        return a.value_or(0);
    }
    uint32_t phys32(uint32_t addr) const {
        uint32_t v = 0;
        EXPECT_TRUE(machine->read_phys(addr, &v, 4)) << "cannot read 0x" << std::hex << addr;
        return v;
    }
    std::string text(uint32_t addr) const {
        std::string s;
        for (char c; machine->read_phys(addr + s.size(), &c, 1) && c != '\0';)
            s += c;
        return s;
    }
    // Stops before the first instruction of `name`; false (with a failure) when the run
    // ended first.
    bool run_to(const std::string &name) {
        const bool hit = machine->run_until(name);
        EXPECT_TRUE(hit) << "the run ended before " << name << ": " << machine->result().detail
                         << "\n"
                         << log_text();
        return hit;
    }
    hvsim::Result finish() { return machine->run(); }

    std::string log_text() {
        std::string out;
        for (const std::string &l : machine->result().log)
            out += "  log: " + l + "\n";
        return out;
    }

    // The pool's free blocks, region by region in list order, each region's blocks in
    // address order.
    Ranges pool() const {
        Ranges out;
        const uint32_t lmm = symbol("malloc_lmm");
        for (uint32_t r = phys32(lmm); r != 0; r = phys32(r)) {
            for (uint32_t n = phys32(r + 4); n != 0; n = phys32(n))
                out.emplace_back(n, n + phys32(n + 4));
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // At payload_main's first instruction: [esp] is the return address, then the four
    // arguments.
    PayloadArgs payload_args() const {
        PayloadArgs a;
        const uint32_t esp = machine->reg(UC_X86_REG_ESP);
        a.info = phys32(esp + 4);
        a.argc = static_cast<int32_t>(phys32(esp + 8));
        a.argv = phys32(esp + 12);
        a.envp = phys32(esp + 16);
        for (uint32_t p = a.argv, i = 0; i < 100000; p += 4, ++i) {
            const uint32_t s = phys32(p);
            if (s == 0)
                break;
            a.argv_strings.emplace_back(text(s));
        }
        for (uint32_t p = a.envp, i = 0; i < 100000; p += 4, ++i) {
            const uint32_t s = phys32(p);
            if (s == 0)
                break;
            a.envp_strings.push_back(text(s));
        }
        a.block_header = phys32(a.argv - 4);
        return a;
    }

    // The first byte after the image, rounded up to the pool's 8-byte granule.
    uint32_t image_end8() const { return (symbol("boot_image_end") + 7u) & ~7u; }
};

// A loader boot of build/pagepoke on a machine of `ram_mib` MiB (32 MiB: mem_lower 640,
// mem_upper 31744). Nothing has run yet.
inline HostBoot boot(hvsim::MultibootOptions options = {}, uint64_t ram_mib = 32) {
    HostBoot b;
    hvsim::Config config;
    config.ram_size = ram_mib << 20;
    b.platform = std::make_unique<hvsim::MultibootPlatform>(std::move(options));
    b.machine = std::make_unique<hvsim::Machine>(config);
    b.machine->load(hvsim::ElfImage::load_file(image_path));
    b.machine->boot(*b.platform);
    b.at_entry = b.machine->registers();
    return b;
}

// Options whose customize step rewrites the record's fields.
inline hvsim::MultibootOptions with_record(std::function<void(hvsim::MultibootInfo &)> edit) {
    hvsim::MultibootOptions o;
    o.customize = [edit](hvsim::Machine &, hvsim::MultibootLayout &l) { edit(l.info); };
    return o;
}

} // namespace host_boot
