// The real-mode PC test kernel (tests/system/pc/realmode_*) on both machines: hvsim's host
// boot and QEMU 7.2's `pc` machine (-cpu max, COM1 on standard output, isa-debug-exit at
// 0xF4) print the same lines over COM1 and end with the same exit status. The kernel lies
// at 0x8000 and over the place of the loader's record, drops to real-address mode, loads
// segments (DS 0 among them), takes INT 0x60 through its own vector, a BIOS service the
// firmware refuses, a divide error and an invalid opcode, the 8254 through the 8259A to
// its own vector 0x08 and then to the firmware's, and returns to protected mode.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support_program.h"

namespace {

const std::string kernel = std::string(PAGEPOKE_PC_KERNEL_DIR) + "/pc_realmode";

// QEMU's debug-exit status for the kernel's value 0x10.
constexpr int exit_status = (0x10 << 1) | 1;

const std::vector<std::string> expected_serial = {
    "realmode: magic 0x2badb002 record at 0x00009500, the kernel's word there 0x5aa5c33c",
    "real mode: cs 0x00000800 bda com1 0x000003f8",
    "firmware vectors: 0x08 in segment 0x0000f000, 0x15 in segment 0x0000f000",
    "segment 0x1000 offset 0x10 reads 0x0000beef",
    "int 0x60: taken 0x00000001 frame ip at its return yes cs 0x00000800 6 bytes yes",
    "int 0x60 flags: pushed if yes cf yes, in the handler if no, after iret if yes cf yes",
    "bios int 0x15 ax 0xbb00: cf yes ah 0x00000086",
    "divide error: taken 0x00000001 at the div yes, invalid opcode: taken 0x00000001 at the ud2 "
    "yes",
    "8254 through the 8259A to vector 0x08: ticks 0x00000003 seen within the waits yes, the "
    "firmware's vector ends them: in service 0x00000000",
    "back in protected mode",
};

// With the engine's TLB and with the strict one alike.
TEST(PcRealModeKernel, HvsimHostBootPrintsTheLinesAndExitsAsQemu) {
    for (const char *tlb : {"engine", "strict"}) {
        const pagepoke_test::ProgramRun p =
            pagepoke_test::run_hvsim(std::string("--host --serial --tlb ") + tlb + " " + kernel);
        EXPECT_EQ(p.status, exit_status) << tlb << "\n" << p.out << p.err;
        std::vector<std::string> want = expected_serial;
        want.push_back("hvsim: the kernel lies over the loader's memory map and record at "
                       "0x00009000-0x00009558: its own bytes stay there, as on QEMU");
        want.push_back("debug exit: the kernel wrote 0x10 to port 0xf4 (isa-debug-exit): QEMU "
                       "exits with status 33");
        EXPECT_EQ(pagepoke_test::lines_of(p.out), want) << tlb << "\n" << p.err;
    }
}

TEST(PcRealModeKernel, QemuPrintsTheSame) {
    const std::string command =
        "timeout 60 qemu-system-i386 -machine pc -cpu max -accel tcg -m 128 -nodefaults "
        "-display none -no-reboot -serial stdio -device isa-debug-exit,iobase=0xf4,iosize=0x04 "
        "-kernel '" +
        kernel + "' 2>/dev/null";
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr) << command;
    std::string out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;)
        out.append(buf, n);
    const int raw = pclose(pipe);
    EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, exit_status) << out;
    EXPECT_EQ(pagepoke_test::lines_of(out), expected_serial);
}

} // namespace
