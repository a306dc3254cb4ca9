// Code stays coherent across every mapping of its frame: bytes patched through any of them
// are what the next call runs (guests/coherent_guest.S).
#include <gtest/gtest.h>

#include <string>

#include "hypervisor_boot.h"

namespace hvsim::testing {
namespace {

constexpr uint32_t code = 0x40000000, alias = 0x40001000, patched = 0x5E5E;

struct Patch {
    const char *name;
    bool through_alias; // else through `address`
    uint32_t address;   // 0: the routine's own guest-physical address (identity mapping)
    bool invalidate;
};

class CoherentCode : public ::testing::TestWithParam<Patch> {};

TEST_P(CoherentCode, TheSecondCallRunsThePatchedBytes) {
    const Patch &p = GetParam();
    Machine m;
    m.load(ElfImage::load_file(std::string(HVSIM_GUEST_DIR) + "/coherent_guest"));
    Hypervisor hv{GuestConfig{}};
    m.boot(hv);
    const uint32_t offset = *m.symbol("routine_imm") - *m.symbol("routine");
    uint32_t via = p.through_alias ? alias + offset
                   : p.address     ? p.address + offset
                                   : *m.symbol("routine_imm");
    uint32_t invalidate = p.invalidate;
    m.write_phys(*m.symbol("x_via"), &via, 4);
    m.write_phys(*m.symbol("x_invalidate"), &invalidate, 4);
    EXPECT_EQ(outcome(m.run()), std::to_string(patched));
}

INSTANTIATE_TEST_SUITE_P(Mappings, CoherentCode,
                         ::testing::Values(Patch{"AliasThenInvalidate", true, 0, true},
                                           Patch{"AliasWithoutInvalidate", true, 0, false},
                                           Patch{"IdentityThenInvalidate", false, 0, true},
                                           Patch{"TheRunningMappingItself", false, code, false}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace hvsim::testing
