// The image on GRUB 2, booted from an ISO under qemu-system-i386 -cdrom. GRUB passes only
// the words after the image's path, and an empty command line (flag set) when there are
// none: the kernel name is the first word without '=', or null.
#include "qemu_run.h"

namespace {

std::string menu(const std::string &args) {
    return "set timeout=0\n"
           "menuentry pagepoke {\n"
           "    multiboot /boot/pagepoke" +
           args +
           "\n"
           "    module /boot/pagepoke.cfg name-of-module\n"
           "    boot\n"
           "}\n";
}

// The ISO exactly as `make iso` builds it.
TEST(GrubBoot, TheMakeIsoMenu) {
    const loader::Run r = loader::run({"--iso", loader::make_iso()});
    loader::expect_refusal(r);
    EXPECT_EQ(r.info().at("cmdline_text"), "pagepoke boot=grub");
    EXPECT_EQ(r.kernel_name(), "pagepoke");
    EXPECT_EQ(r.info().at("mods_count"), 1);
}

TEST(GrubBoot, KernelNameIsTheFirstWordWithoutEquals) {
    const loader::Run r = loader::run({"--iso", loader::make_iso(menu(" a=1 b c"))});
    loader::expect_refusal(r);
    EXPECT_EQ(r.info().at("cmdline_text"), "a=1 b c");
    EXPECT_EQ(r.kernel_name(), "b");
}

TEST(GrubBoot, NoArgumentsGiveANullKernelName) {
    const loader::Run r = loader::run({"--iso", loader::make_iso(menu(""))});
    loader::expect_refusal(r);
    EXPECT_NE(r.info().at("flags").get<uint32_t>() & 0x4u, 0u) << "GRUB sets the flag";
    EXPECT_EQ(r.info().at("cmdline_text"), "");
    EXPECT_EQ(r.kernel_name(), std::nullopt);
}

} // namespace
