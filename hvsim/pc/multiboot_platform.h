// The Multiboot host boot: a loader (Multiboot 0.6.96) that builds the information record,
// enters the image as the standard promises, and a PC around it: exceptions and interrupts
// delivered through the guest's own IDT as a real processor would (the CPU emulator does
// not), the 8259A pair, the 8254 and the serial output (hvsim/pc/pc_devices.h), and the
// devices of QEMU's `pc` machine in hvsim/pc/: the local APIC and the IO-APIC, the HPET,
// fw_cfg, the CMOS clock, the PCI host bridge and the system control ports. This file only
// wires them: ports and memory-mapped pages to devices, interrupt lines between them, and
// their deadlines on the instruction clock.
//
// Memory as the loader leaves it, where QEMU's Multiboot loader puts the same things:
//   0x00000  the real-mode vector table and the BIOS data area (hvsim/pc/real_mode_table.h)
//   0x07000  initial stack pointer (nothing is written there; the image sets its own)
//   0x09000  the memory map
//   0x09500  the information record (EBX)
//   0xA0000  video memory and firmware, up to 1 MiB: no kernel segment may lie there
//   0xF0000  the loader's GDT (null, -, flat code 0x10, flat data 0x18), then at 0xF0100
//            the real-mode stubs the vector table names
//   after the kernel, from the next page: the module array, the module strings, the
//           command line and the loader's name; then each module's contents on pages of
//           their own.
// A kernel that loads itself over the map and the record keeps its own bytes there, as on
// QEMU (whose loader writes the record first and the kernel after it).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "hvsim/engine/machine.h"
#include "hvsim/pc/cmos_rtc.h"
#include "hvsim/pc/cpu_model.h"
#include "hvsim/pc/fw_cfg.h"
#include "hvsim/pc/hpet.h"
#include "hvsim/pc/io_apic.h"
#include "hvsim/pc/local_apic.h"
#include "hvsim/pc/pc_devices.h"
#include "hvsim/pc/pci_host.h"
#include "hvsim/pc/pit_channel2.h"
#include "hvsim/pc/processors.h"
#include "hvsim/pc/strict_paging.h"
#include "hvsim/pc/system_control.h"
#include "kernel/multiboot/multiboot_header.h"

namespace hvsim {

// The information record's fields up to the module array, as the standard lays them out.
struct MultibootInfo {
    uint32_t flags = 0;
    uint32_t mem_lower = 0, mem_upper = 0; // KiB below 640 KiB / above 1 MiB
    uint32_t boot_device = 0;
    uint32_t cmdline = 0;
    uint32_t mods_count = 0, mods_addr = 0;
    uint32_t syms[4] = {};
    uint32_t mmap_length = 0, mmap_addr = 0;
    uint32_t drives_length = 0, drives_addr = 0;
    uint32_t config_table = 0, boot_loader_name = 0, apm_table = 0;
    uint32_t vbe_control_info = 0, vbe_mode_info = 0;
    uint16_t vbe_mode = 0, vbe_interface_seg = 0, vbe_interface_off = 0, vbe_interface_len = 0;
};
static_assert(sizeof(MultibootInfo) == 88);
static_assert(offsetof(MultibootInfo, cmdline) == 16 && offsetof(MultibootInfo, mods_addr) == 24);
static_assert(offsetof(MultibootInfo, boot_loader_name) == 64);

struct MultibootModule {
    uint32_t mod_start = 0, mod_end = 0, string = 0, reserved = 0;
};
static_assert(sizeof(MultibootModule) == 16);

constexpr uint32_t multiboot_loader_magic = MULTIBOOT_BOOTLOADER_MAGIC;
constexpr uint32_t mb_flag_memory = 0x1, mb_flag_cmdline = 0x4, mb_flag_mods = 0x8,
                   mb_flag_mmap = 0x40, mb_flag_loader_name = 0x200;
// What every record carries whatever the options: memory sizes, map and loader name.
constexpr uint32_t mb_flags_always = mb_flag_memory | mb_flag_mmap | mb_flag_loader_name;

// One memory-map entry; `size` counts the bytes after itself (20).
struct [[gnu::packed]] MultibootMmapEntry {
    uint32_t size = 20;
    uint64_t base = 0, length = 0;
    uint32_t type = 1; // 1: available RAM, 2: reserved
};
static_assert(sizeof(MultibootMmapEntry) == 24);

constexpr const char *multiboot_loader_name = "hvsim";

struct ModuleFile {
    ModuleFile() = default;
    ModuleFile(std::vector<uint8_t> bytes, std::optional<std::string> name, std::string file = {})
        : contents(std::move(bytes)), string(std::move(name)), path(std::move(file)) {}
    std::vector<uint8_t> contents;
    std::optional<std::string> string; // the name string; nullopt: `string` field 0
    std::string path;                  // the file, as error messages name it
};

// "FILE[=STRING]" as the program's --module takes it: the file's bytes and the string
// (the file name when no string is given). Throws InputError for an unreadable file, one
// that is not a regular file and one of more than `max_bytes`.
ModuleFile module_from_argument(const std::string &argument, uint64_t max_bytes = UINT64_MAX);

// Where the loader put everything, and what it hands over; a test may change any of it.
struct MultibootLayout {
    uint32_t eax = multiboot_loader_magic;
    uint32_t ebx = 0; // the record's address
    MultibootInfo info;
    uint32_t info_addr = 0;
    uint32_t cmdline_addr = 0;            // 0 without a command line
    std::vector<MultibootMmapEntry> mmap; // at info.mmap_addr
    uint32_t loader_name_addr = 0;
    uint32_t mods_addr = 0;
    std::vector<MultibootModule> modules;
    std::vector<std::pair<uint32_t, uint32_t>> reserved; // [begin, end) of the loader's data
};

// A module that is the image (an ELF defining hv_exit): the run ends at the guest's own
// hv_exit, as the runner ends it on QEMU, before the hypervisor sees the call.
struct ImageModule {
    uint32_t hv_exit = 0;              // its virtual address
    std::vector<uint8_t> bytes;        // the routine's bytes, as the module holds them
    const ImageRules *rules = nullptr; // the judge's rules for it (nullptr: none known)
    // Its symbols, which name the guest's addresses where the kernel's own do not, so that a
    // machine's ending reads as on the built-in hypervisor ("spin: 0x001000a2 (tick_on+0x14)").
    std::shared_ptr<const ElfImage> elf;
};

// The first module of `modules` that is the image, or nullopt.
std::optional<ImageModule> find_image_module(const std::vector<ModuleFile> &modules);

struct MultibootOptions {
    std::optional<std::string> cmdline;
    std::vector<ModuleFile> modules;
    // Set when a module is the image (find_image_module): its hv_exit ends the run.
    std::optional<ImageModule> image_module;
    // The processors (QEMU's -smp): 1 to Processors::most; the boot processor enters the
    // image, the others wait for INIT and STARTUP (hvsim/pc/processors.h).
    unsigned processors = 1;
    // Called after the loader has written everything to memory and before entry: may
    // rewrite `layout.info` (written back afterwards, at layout.info_addr), EAX/EBX, or any
    // memory through the Machine. Lets a test hand the image any record it likes.
    std::function<void(Machine &, MultibootLayout &)> customize;
    // The strict TLB (hvsim/pc/strict_paging.h): translations kept until x86 lets them go,
    // instead of the engine's TLB, which forgets them by chance.
    bool strict_tlb = false;
};

class MultibootPlatform : public Platform {
  public:
    explicit MultibootPlatform(MultibootOptions options = {});

    std::string_view name() const override { return "multiboot"; }
    void map_memory(Machine &m) override;
    std::vector<std::pair<uint64_t, uint64_t>> reserved_ranges(Machine &m) override;
    void enter(Machine &m) override;
    bool on_interrupt(Machine &m, const Interrupt &irq) override;
    void install_hooks(Machine &m) override;
    bool on_port(Machine &m, PortAccess &a) override;
    // A run that ran the image (a module is the image, or the log holds a hypervisor's own
    // diagnosis) is judged: the summary is the verdict line.
    void on_end(Machine &m, Result &r) override;
    bool checks_io_permission() const override { return true; }
    bool checks_string_io() const override { return true; }
    // The TSS's I/O bitmap: every bit of the access clear, within the TSS's limit.
    bool io_permitted(Machine &m, uint16_t port, unsigned size) override;
    bool on_halt(Machine &m) override;
    bool on_spin(Machine &m) override { return on_halt(m); } // waits as HLT does
    std::string place(Machine &m, uint32_t address, std::string_view note) override;
    // MSRs, the time-stamp counter and CR4 as the processor model says (hvsim/pc/cpu_model.h).
    bool emulates_system_instructions() const override { return true; }
    bool emulates_paging_instructions() const override { return strict_ != nullptr; }
    void on_system_instruction(Machine &m, const SystemInstruction &insn) override;
    // The devices' earliest deadline, their run at it, and the request they raise.
    // With several processors the end of the running one's turn too, while another can run.
    std::optional<uint64_t> next_deadline(Machine &) override;
    void on_deadline(Machine &m) override;
    // A switch of processors asked for by a halt or the end of a turn.
    void before_run(Machine &m) override;
    void on_interrupt_line(Machine &m) override {
        if (strict_)
            strict_->notice_task_switch(m);
        deliver_pending(m);
    }
    // Through the image's own page tables once it pages (hvsim/x86/x86_paging.h).
    std::optional<uint32_t> translate(Machine &m, uint32_t vaddr) override;
    std::string describe_other(uint32_t address) const override;

    const MultibootLayout &layout() const { return layout_; }
    // Every exception delivered (or attempted), in order, within the record bounds of a
    // default Config: "vector 13 (error 0x0) ...".
    std::vector<std::string> deliveries() const;
    // What the kernel wrote to COM1 and port 0xE9, and the line sink of SerialOut.
    const std::string &serial() const { return serial_.text(); }
    std::string_view serial_unsent() const { return serial_.unsent(); }
    void set_serial_sink(std::function<void(std::string_view)> sink) {
        serial_.set_line_sink(std::move(sink));
    }
    const PicPair &pic() const { return pic_; }
    // The boot processor's local APIC; processors() has every processor's.
    const LocalApic &local_apic() const { return cpus_.apic(0); }
    const Processors &processors() const { return cpus_; }
    const IoApic &io_apic() const { return ioapic_; }
    // The earliest time a device raises an interrupt (the instruction clock, now()), for
    // the machine to stop at; nullopt when no device has anything due.
    std::optional<uint64_t> next_deadline() const;
    // The value the kernel wrote to the debug-exit port, once it did.
    std::optional<uint32_t> debug_exit_value() const { return debug_exit_; }
    // The strict TLB, with options.strict_tlb; nullptr without.
    const StrictPaging *strict_tlb() const { return strict_.get(); }

    static constexpr uint32_t stack_top = 0x7000, mmap_addr = 0x9000, info_addr = 0x9500,
                              firmware_begin = 0xA0000, gdt_addr = 0xF0000, firmware_end = 0x100000;

  private:
    void plan(Machine &m);
    static uint64_t now(const Machine &m) { return m.now(); }
    void run_timer(Machine &m);
    // Every device with a deadline brought up to now().
    void run_devices(Machine &m);
    bool deliver_pending(Machine &m);
    void deliver_external(Machine &m, uint8_t vector);
    void after_apic_write();
    // The running processor gives up its turn (halted, or waiting for STARTUP after an
    // INIT): true when another runs next or an interrupt woke it, false when every
    // processor has stopped for good.
    bool give_up_turn(Machine &m);
    // " on processor N" when the PC has several, for the lines that end a run.
    std::string on_which() const;
    // After anything that may move a deadline or raise a request: the machine asks for the
    // deadline again and looks at the interrupt line at the next block start.
    void devices_changed();
    void isa_irq(unsigned irq); // an edge on the ISA line, to the 8259A pair and the IO-APIC
    friend struct PcMmio;
    MultibootOptions options_;
    MultibootLayout layout_;
    bool planned_ = false;
    // A delivery as it happened; its line is written only when deliveries() is read (the
    // whole stack delivers thousands).
    struct DeliveryRecord {
        uint32_t vector = 0, at = 0;
        std::string why; // empty: delivered
        friend size_t held_bytes(const DeliveryRecord &d) { return sizeof d + d.why.size(); }
    };
    BoundedRecord<DeliveryRecord> deliveries_;
    PicPair pic_;
    Pit8254 pit_;
    PitChannel2 pit2_;
    SerialOut serial_;
    Processors cpus_;
    IoApic ioapic_;
    Hpet hpet_;
    std::optional<FwCfg> fw_cfg_; // made by map_memory, which knows the RAM size
    std::optional<CmosRtc> cmos_;
    PciHost pci_;
    SystemControl system_;
    std::optional<uint32_t> debug_exit_;
    std::unique_ptr<StrictPaging> strict_;
    // For the hv_exit hook, the device pages' callbacks and the places of deliveries().
    Machine *machine_ = nullptr;
    friend struct ImageExitHook;
    friend struct CpuidHook;
};

// A loader boots only an image with a Multiboot header: MULTIBOOT_HEADER_MAGIC at a 4-byte
// boundary in its first 8192 bytes, flags and checksum adding up to zero. Throws InputError
// "NAME: no Multiboot header in its first 8192 bytes" otherwise (QEMU refuses such a file too).
void require_multiboot_header(std::span<const uint8_t> file, const std::string &name);

// The host boot's exit status for a Result: a judged run's verdict (0 a pass, 1 any other
// ending); after a debug-exit write QEMU's status for the value written (`pc` says which;
// without it 1); otherwise 0 when it ended as a host boot should (spinning or halted), 1
// for any other ending.
int host_exit_status(const Result &r, const MultibootPlatform *pc = nullptr);

} // namespace hvsim
