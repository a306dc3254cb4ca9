#include "hvsim/pc/multiboot_platform.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "hvsim/pc/apic_bus.h"
#include "hvsim/pc/real_mode_table.h"
#include "hvsim/x86/x86_delivery.h"
#include "hvsim/x86/x86_paging.h"
#include "hvsim/x86/x86_records.h"

namespace hvsim {
namespace {

constexpr uint32_t align_up(uint64_t v, uint32_t a) {
    return static_cast<uint32_t>((v + a - 1) & ~uint64_t(a - 1));
}

// Writes the loader's data in low memory except where the kernel's segments lie.
class LowMemoryWriter {
  public:
    explicit LowMemoryWriter(Machine &m) : m_(m) {}
    void put(uint32_t at, const void *p, size_t n) {
        const auto *bytes = static_cast<const uint8_t *>(p);
        for (size_t i = 0; i < n; ++i) {
            if (kernel_at(at + uint32_t(i))) {
                covered_ = true;
                continue;
            }
            if (!m_.write_phys(at + i, bytes + i, 1))
                throw InputError(
                    fmt::format("the loader's data at 0x{:08x} lies outside memory", at));
        }
    }
    bool covered() const { return covered_; }

  private:
    bool kernel_at(uint32_t address) const {
        for (const ElfSegment &s : m_.image().segments())
            if (address >= s.paddr && address - s.paddr < s.memsz)
                return true;
        return false;
    }
    Machine &m_;
    bool covered_ = false;
};

// Bump placement of the loader's data after the kernel, as QEMU's loader places it: the
// module array, the module strings, the command line and the loader's name, from the page
// after the kernel's last byte.
struct DataArea {
    uint64_t next = 0, ram = 0;
    uint32_t take(uint32_t size, const char *what) {
        const uint64_t at = next;
        if (at + size > ram)
            throw InputError(fmt::format("no room for the loader's {} ({} bytes at 0x{:x}, after "
                                         "the image) in guest memory",
                                         what, size, at));
        next = align_up(at + size, 4);
        return static_cast<uint32_t>(at);
    }
};

} // namespace

// The memory-mapped devices' engine callbacks: 32-bit registers (the HPET's 64-bit ones as
// two halves; narrower reads take their part of the dword, narrower writes are ignored, as
// QEMU's APIC ignores them).
struct PcMmio {
    template <typename Read>
    static uint64_t read(MultibootPlatform &p, uint64_t offset, unsigned size, Read &&reg) {
        uint64_t v = 0;
        p.machine_->guarded([&] {
            const uint32_t at = uint32_t(offset);
            if (size == 8) {
                v = reg(at & ~7u) | uint64_t(reg((at & ~7u) + 4)) << 32;
                return;
            }
            const uint32_t dword = reg(at & ~3u);
            v = (dword >> (8 * (at & 3))) & (size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1);
        });
        return v;
    }
    template <typename Write>
    static void write(MultibootPlatform &p, uint64_t offset, unsigned size, uint64_t value,
                      Write &&reg) {
        p.machine_->guarded([&] {
            const uint32_t at = uint32_t(offset);
            if (size == 8) {
                reg(at, uint32_t(value));
                reg(at + 4, uint32_t(value >> 32));
            } else if (size == 4 && (at & 3) == 0) {
                reg(at, uint32_t(value));
            }
        });
    }
    static uint64_t lapic_read(uc_engine *, uint64_t offset, unsigned size, void *user) {
        auto &p = *static_cast<MultibootPlatform *>(user);
        return read(p, offset, size,
                    [&](uint32_t at) { return p.cpus_.apic().read(at, p.now(*p.machine_)); });
    }
    static void lapic_write(uc_engine *, uint64_t offset, unsigned size, uint64_t value,
                            void *user) {
        auto &p = *static_cast<MultibootPlatform *>(user);
        write(p, offset, size, value, [&](uint32_t at, uint32_t v) {
            p.cpus_.apic().write(at, v, p.now(*p.machine_));
            p.after_apic_write();
        });
        p.devices_changed();
    }
    static uint64_t ioapic_read(uc_engine *, uint64_t offset, unsigned size, void *user) {
        auto &p = *static_cast<MultibootPlatform *>(user);
        return read(p, offset, size, [&](uint32_t at) { return p.ioapic_.read(at); });
    }
    static void ioapic_write(uc_engine *, uint64_t offset, unsigned size, uint64_t value,
                             void *user) {
        auto &p = *static_cast<MultibootPlatform *>(user);
        write(p, offset, size, value, [&](uint32_t at, uint32_t v) { p.ioapic_.write(at, v); });
        p.devices_changed();
    }
    static uint64_t hpet_read(uc_engine *, uint64_t offset, unsigned size, void *user) {
        auto &p = *static_cast<MultibootPlatform *>(user);
        return read(p, offset, size,
                    [&](uint32_t at) { return p.hpet_.read(at, p.now(*p.machine_)); });
    }
    static void hpet_write(uc_engine *, uint64_t offset, unsigned size, uint64_t value,
                           void *user) {
        auto &p = *static_cast<MultibootPlatform *>(user);
        write(p, offset, size, value,
              [&](uint32_t at, uint32_t v) { p.hpet_.write(at, v, p.now(*p.machine_)); });
        p.devices_changed();
    }
};

ModuleFile module_from_argument(const std::string &argument, uint64_t max_bytes) {
    auto eq = argument.find('=');
    std::string path = argument.substr(0, eq);
    ModuleFile module;
    module.path = path;
    module.contents = read_input_file(path, "module", max_bytes);
    module.string = eq == std::string::npos ? path : argument.substr(eq + 1);
    return module;
}

std::optional<ImageModule> find_image_module(const std::vector<ModuleFile> &modules) {
    for (const ModuleFile &module : modules) {
        std::optional<ElfImage> elf;
        try {
            elf = ElfImage::parse(module.contents, module.path);
        } catch (const InputError &) {
            continue; // not an ELF this machine runs: data for the kernel
        }
        const auto at = elf->symbol("hv_exit");
        if (!at)
            continue;
        uint32_t size = 0;
        for (const ElfSymbol &sym : elf->symbols())
            if (sym.name == "hv_exit" && sym.address == *at)
                size = sym.size;
        // The bytes that identify the routine: all of it, at most 64, at least one.
        size = std::clamp<uint32_t>(size, 1, 64);
        for (const ElfSegment &seg : elf->segments()) {
            if (*at < seg.vaddr || uint64_t(*at) + size > uint64_t(seg.vaddr) + seg.filesz)
                continue;
            ImageModule image;
            image.hv_exit = *at;
            image.bytes.assign(seg.bytes.begin() + (*at - seg.vaddr),
                               seg.bytes.begin() + (*at - seg.vaddr + size));
            image.rules = image_rules(*elf);
            image.elf = std::make_shared<const ElfImage>(std::move(*elf));
            return image;
        }
    }
    return std::nullopt;
}

// The guest's own hv_exit: taken only when the bytes at EIP, through the current
// translation, are the module's routine (the kernel's own code may lie at that address), and
// before its first instruction, so that the status is at ESP+4.
struct ImageExitHook {
    static void code(uc_engine *, uint64_t address, uint32_t, void *user) {
        auto *pc = static_cast<MultibootPlatform *>(user);
        Machine &m = *pc->machine_;
        m.guarded([&] {
            const ImageModule &image = *pc->options_.image_module;
            std::vector<uint8_t> here(image.bytes.size());
            if (!m.read_virt(uint32_t(address), here.data(), here.size()) || here != image.bytes)
                return;
            const uint32_t esp = m.reg(UC_X86_REG_ESP);
            const auto status = m.read32(esp + 4);
            if (!status)
                return;
            m.stop(
                EndReason::guest_exit,
                fmt::format("hv_exit({}) at {}", int32_t(*status), m.describe(uint32_t(address))),
                int32_t(*status));
        });
    }
};

// CPUID on an application processor: the leaves that name the processor answer with its
// own APIC ID (the engine answers as processor 0).
struct CpuidHook {
    static int cpuid(uc_engine *, void *user) {
        auto *pc = static_cast<MultibootPlatform *>(user);
        Machine &m = *pc->machine_;
        int answered = 0;
        m.guarded([&] {
            const unsigned id = pc->cpus_.current();
            if (id == 0)
                return;
            const auto leaf = cpuid_naming_processor(m.reg(UC_X86_REG_EAX), m.reg(UC_X86_REG_ECX),
                                                     uint8_t(id), m.reg(UC_X86_REG_CR4));
            if (!leaf)
                return;
            m.set_reg(UC_X86_REG_EAX, leaf->eax);
            m.set_reg(UC_X86_REG_EBX, leaf->ebx);
            m.set_reg(UC_X86_REG_ECX, leaf->ecx);
            m.set_reg(UC_X86_REG_EDX, leaf->edx);
            answered = 1; // the engine skips its own
        });
        return answered;
    }
};

void MultibootPlatform::install_hooks(Machine &m) {
    machine_ = &m;
    if (cpus_.count() > 1)
        m.add_hook(UC_HOOK_INSN, reinterpret_cast<void *>(CpuidHook::cpuid), this, 1, 0,
                   UC_X86_INS_CPUID);
    if (options_.image_module)
        m.add_hook(UC_HOOK_CODE, reinterpret_cast<void *>(ImageExitHook::code), this,
                   options_.image_module->hv_exit, options_.image_module->hv_exit);
}

void MultibootPlatform::on_end(Machine &, Result &r) {
    if (!options_.image_module && !holds_diagnosis(r.log))
        return;
    r.verdict = judge(options_.image_module ? options_.image_module->rules : nullptr, ending_of(r));
    r.summary = r.verdict->line;
}

// True when the bytes around `address` (up to 8 either side, within one executable
// segment) read through the current translation are `elf`'s own: that file's code runs
// there. The runner tells whose code it is the same way.
static bool runs_code_of(Machine &m, const ElfImage &elf, uint32_t address) {
    for (const ElfSegment &seg : elf.segments()) {
        if (!seg.executable())
            continue;
        const uint64_t end = uint64_t(seg.vaddr) + seg.bytes.size();
        const uint64_t lo = std::max<uint64_t>(seg.vaddr, address >= 8 ? address - 8 : 0);
        const uint64_t hi = std::min<uint64_t>(end, uint64_t(address) + 8);
        if (address < lo || address >= hi)
            continue;
        std::vector<uint8_t> found(hi - lo);
        if (m.read_virt(uint32_t(lo), found.data(), found.size()) &&
            std::equal(found.begin(), found.end(), seg.bytes.begin() + (lo - seg.vaddr)))
            return true;
    }
    return false;
}

// With the image as a module, a halt or a spin in the guest's code reads as on the built-in
// hypervisor (which has no code of its own in the guest's view); one in the hypervisor's
// code, or in code of neither file, names whose code it is and the privilege level, as the
// runner does on QEMU, so that the same kernel ends with one line on both PCs.
std::string MultibootPlatform::place(Machine &m, uint32_t address, std::string_view note) {
    if (!options_.image_module || !options_.image_module->elf ||
        runs_code_of(m, *options_.image_module->elf, address))
        return Platform::place(m, address, note) + on_which();
    const bool own = runs_code_of(m, m.image(), address);
    std::string text = fmt::format("0x{:08x}", address);
    if (std::string sym = own ? m.image().describe(address) : ""; !sym.empty())
        text += fmt::format(" ({})", sym);
    const char *whose = own ? "the hypervisor's code" : "code of neither file";
    return fmt::format("{}{}{} in {}, CPL {}{}", text, note, note.empty() ? "" : ",", whose,
                       m.cpl(), on_which());
}

MultibootPlatform::MultibootPlatform(MultibootOptions options)
    : options_(std::move(options)), deliveries_(Config{}.record_limit, Config{}.record_bytes),
      cpus_(options_.processors) {
    if (options_.strict_tlb && options_.processors > 1)
        throw InputError("the strict TLB keeps one processor's TLB: it takes one processor only");
    if (options_.strict_tlb)
        strict_ = std::make_unique<StrictPaging>();
    ioapic_.set_sink([this](const IoApic::Message &msg) { route_io_apic(cpus_.apics(), msg); });
    hpet_.set_sink([this](bool legacy, unsigned pin) {
        if (legacy)
            isa_irq(0);
        else
            pin < 16 ? isa_irq(pin) : ioapic_.pulse(pin);
    });
}

void MultibootPlatform::isa_irq(unsigned irq) {
    pic_.raise(irq);
    ioapic_.pulse_isa(irq);
}

void MultibootPlatform::after_apic_write() {
    LocalApic &apic = cpus_.apic();
    if (auto vector = apic.take_level_eoi())
        ioapic_.end_of_interrupt(*vector);
    if (auto sent = apic.take_sent()) {
        send_ipi(cpus_.apics(), cpus_.current(), *sent);
        if (cpus_.take_start_messages() && machine_ && !machine_->ended())
            machine_->stop(EndReason::triple_fault,
                           fmt::format("processor {} sent INIT to the boot processor: the "
                                       "machine resets",
                                       cpus_.current()));
    }
}

// Decides every address from the image and the options; reserved_ranges() needs the
// result before anything is written.
void MultibootPlatform::plan(Machine &m) {
    if (planned_)
        return;
    for (const ElfSegment &s : m.image().segments())
        if (uint64_t(s.paddr) + s.memsz > m.ram_size())
            return; // the machine refuses the image, naming the segment
    // QEMU's loader copies a kernel as one block from its lowest address to its highest: a
    // kernel with a part below the video memory and a part above 1 MiB is copied over the
    // firmware too, and never starts there (measured on QEMU 7.2).
    const uint32_t low = m.image().lowest_address(), high = m.image().end_address();
    if (low < firmware_end && firmware_begin < high)
        throw InputError(fmt::format(
            "{}: the kernel's segments from 0x{:08x} to 0x{:08x} cover the PC's video memory "
            "and firmware at 0x{:08x}-0x{:08x} (QEMU's loader copies a kernel as one block "
            "from its lowest address to its highest, and such a kernel does not start there)",
            m.image().name(), low, high, firmware_begin, firmware_end));
    MultibootLayout &l = layout_;
    l.info_addr = info_addr;
    l.ebx = l.info_addr;
    l.info.flags = mb_flags_always;
    l.info.mem_lower = 640;
    l.info.mem_upper = static_cast<uint32_t>((m.ram_size() - (1u << 20)) >> 10);
    // RAM below 640 KiB and above 1 MiB; the BIOS area below 1 MiB is reserved.
    l.mmap = {{20, 0, 640u << 10, 1},
              {20, 0xF0000, 0x10000, 2},
              {20, 1u << 20, m.ram_size() - (1u << 20), 1}};
    l.info.mmap_length = static_cast<uint32_t>(l.mmap.size() * sizeof(MultibootMmapEntry));
    l.info.mmap_addr = mmap_addr;
    static_assert(mmap_addr + 3 * sizeof(MultibootMmapEntry) <= info_addr);

    DataArea data{align_up(m.image().end_address(), 4096), m.ram_size()};
    if (!options_.modules.empty()) {
        l.info.flags |= mb_flag_mods;
        l.mods_addr =
            data.take(static_cast<uint32_t>(16 * options_.modules.size()), "module array");
        l.info.mods_addr = l.mods_addr;
        l.info.mods_count = static_cast<uint32_t>(options_.modules.size());
        for (const ModuleFile &module : options_.modules) {
            MultibootModule mod;
            if (module.string)
                mod.string =
                    data.take(static_cast<uint32_t>(module.string->size() + 1), "module names");
            l.modules.push_back(mod);
        }
    }
    if (options_.cmdline) {
        l.cmdline_addr =
            data.take(static_cast<uint32_t>(options_.cmdline->size() + 1), "command line");
        l.info.flags |= mb_flag_cmdline;
        l.info.cmdline = l.cmdline_addr;
    }
    l.loader_name_addr =
        data.take(static_cast<uint32_t>(std::strlen(multiboot_loader_name) + 1), "loader name");
    l.info.boot_loader_name = l.loader_name_addr;
    const uint32_t data_begin = align_up(m.image().end_address(), 4096);
    l.reserved.emplace_back(data_begin, data.next);

    // The modules' contents, each from a page of its own after the loader's data.
    uint64_t next = align_up(data.next, 4096);
    for (size_t i = 0; i < options_.modules.size(); ++i) {
        const ModuleFile &module = options_.modules[i];
        MultibootModule &mod = l.modules[i];
        if (next + module.contents.size() > m.ram_size())
            throw InputError(fmt::format("{}: module of {} bytes does not fit in guest memory "
                                         "(at 0x{:x}, after the image and the modules "
                                         "before it)",
                                         module.path.empty() ? "module" : module.path,
                                         module.contents.size(), next));
        mod.mod_start = static_cast<uint32_t>(next);
        mod.mod_end = static_cast<uint32_t>(next + module.contents.size());
        next = align_up(mod.mod_end, 4096);
        l.reserved.emplace_back(mod.mod_start, mod.mod_end);
    }
    l.reserved.emplace_back(firmware_begin, firmware_end);
    planned_ = true;
}

std::vector<std::string> MultibootPlatform::deliveries() const {
    std::vector<std::string> lines;
    for (const DeliveryRecord &d : deliveries_.items()) {
        const std::string at = machine_ ? machine_->describe(d.at) : fmt::format("0x{:08x}", d.at);
        lines.push_back(
            d.why.empty() ? fmt::format("vector {} at {} delivered", d.vector, at)
                          : fmt::format("vector {} at {} not delivered: {}", d.vector, at, d.why));
    }
    return lines;
}

void MultibootPlatform::map_memory(Machine &m) {
    uc_err err = uc_mem_map_ptr(m.uc(), 0, m.ram_size(), UC_PROT_ALL, m.ram());
    if (err != UC_ERR_OK)
        throw InputError(fmt::format("cannot map guest memory: {}", uc_strerror(err)));
    machine_ = &m;
    fw_cfg_.emplace(m.ram_size(), cpus_.count());
    cmos_.emplace(m.ram_size(), cpus_.count());
    cpus_.attach(m.uc());
    // The devices' pages, above the largest RAM (3 GiB).
    const struct {
        uint32_t base, size;
        uc_cb_mmio_read_t read;
        uc_cb_mmio_write_t write;
    } pages[] = {
        {LocalApic::mmio_base, LocalApic::mmio_size, PcMmio::lapic_read, PcMmio::lapic_write},
        {IoApic::mmio_base, IoApic::mmio_size, PcMmio::ioapic_read, PcMmio::ioapic_write},
        {Hpet::mmio_base, Hpet::mmio_size, PcMmio::hpet_read, PcMmio::hpet_write},
    };
    for (const auto &page : pages) {
        err = uc_mmio_map(m.uc(), page.base, page.size, page.read, this, page.write, this);
        if (err != UC_ERR_OK)
            throw InputError(fmt::format("cannot map the device page at 0x{:08x}: {}", page.base,
                                         uc_strerror(err)));
    }
    if (strict_)
        strict_->attach(m);
}

std::vector<std::pair<uint64_t, uint64_t>> MultibootPlatform::reserved_ranges(Machine &m) {
    plan(m);
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (auto [b, e] : layout_.reserved)
        out.emplace_back(b, e);
    return out;
}

void MultibootPlatform::enter(Machine &m) {
    plan(m);
    MultibootLayout &l = layout_;
    auto put = [&](uint32_t at, const void *p, size_t n) {
        if (!m.write_phys(at, p, n))
            throw InputError(fmt::format("the loader's data at 0x{:08x} lies outside memory", at));
    };
    for (size_t i = 0; i < l.modules.size(); ++i) {
        const ModuleFile &module = options_.modules[i];
        const MultibootModule &mod = l.modules[i];
        if (module.string)
            put(mod.string, module.string->c_str(), module.string->size() + 1);
        put(mod.mod_start, module.contents.data(), module.contents.size());
    }
    if (!l.modules.empty())
        put(l.mods_addr, l.modules.data(), l.modules.size() * sizeof(MultibootModule));
    if (options_.cmdline)
        put(l.cmdline_addr, options_.cmdline->c_str(), options_.cmdline->size() + 1);
    put(l.loader_name_addr, multiboot_loader_name, std::strlen(multiboot_loader_name) + 1);
    if (options_.customize)
        options_.customize(m, l);
    // The memory map and the record lie in low memory, where a kernel may load itself too:
    // QEMU's loader writes them first and the kernel over them, so the kernel's bytes stay.
    LowMemoryWriter low(m);
    low.put(l.info.mmap_addr, l.mmap.data(), l.info.mmap_length);
    low.put(l.info_addr, &l.info, sizeof l.info);
    if (low.covered())
        m.diagnostic(fmt::format("the kernel lies over the loader's memory map and record at "
                                 "0x{:08x}-0x{:08x}: its own bytes stay there, as on QEMU",
                                 mmap_addr, info_addr + uint32_t(sizeof(MultibootInfo))));
    // For a kernel that drops to real-address mode: the vector table, the BIOS data area and
    // the stubs in place of a BIOS (hvsim/pc/real_mode_table.h).
    LowMemoryWriter firmware(m);
    for (const FirmwareBytes &f : real_mode_table())
        firmware.put(f.at, f.bytes.data(), f.bytes.size());

    // The loader's own flat segments: code 0x10, data 0x18.
    const uint64_t gdt[4] = {
        0, 0, x86::encode_descriptor(0, 0xFFFFF, X86_ACCESS_CODE0, X86_FLAGS_4K_32BIT),
        x86::encode_descriptor(0, 0xFFFFF, X86_ACCESS_DATA0, X86_FLAGS_4K_32BIT)};
    put(gdt_addr, gdt, sizeof gdt);
    uc_x86_mmr gdtr{0, gdt_addr, sizeof gdt - 1, 0};
    uc_x86_mmr idtr{0, 0, 0x3FF, 0};
    if (!m.engine_ok(uc_reg_write(m.uc(), UC_X86_REG_GDTR, &gdtr), "uc_reg_write") ||
        !m.engine_ok(uc_reg_write(m.uc(), UC_X86_REG_IDTR, &idtr), "uc_reg_write"))
        return;
    for (int id : {UC_X86_REG_SS, UC_X86_REG_DS, UC_X86_REG_ES, UC_X86_REG_FS, UC_X86_REG_GS})
        m.set_reg(id, 0x18);
    m.set_reg(UC_X86_REG_CS, 0x10);
    m.set_reg(UC_X86_REG_CR0, x86::cr0_pe | 0x10);
    m.set_reg(UC_X86_REG_EFLAGS, 0x2);
    m.set_reg(UC_X86_REG_ESP, stack_top);
    m.set_reg(UC_X86_REG_EAX, l.eax);
    m.set_reg(UC_X86_REG_EBX, l.ebx);
    m.set_reg(UC_X86_REG_EIP, m.image().entry());
}

void MultibootPlatform::on_system_instruction(Machine &m, const SystemInstruction &insn) {
    constexpr uint32_t msr_tsc = 0x10, msr_apic_base = 0x1B, msr_tsc_aux = 0xC0000103;
    auto fault = [&](uint32_t vector, std::optional<uint32_t> error) {
        Interrupt irq;
        irq.vector = vector;
        irq.error_code = error;
        irq.instruction = insn.address;
        on_interrupt(m, irq);
    };
    auto set_edx_eax = [&](uint64_t v) {
        m.set_reg(UC_X86_REG_EAX, uint32_t(v));
        m.set_reg(UC_X86_REG_EDX, uint32_t(v >> 32));
    };
    const uint32_t ecx = m.reg(UC_X86_REG_ECX);
    const uint64_t edx_eax = uint64_t(m.reg(UC_X86_REG_EDX)) << 32 | m.reg(UC_X86_REG_EAX);
    switch (insn.kind) {
    case SystemInstruction::rdmsr:
        if (ecx == msr_apic_base) {
            set_edx_eax(cpus_.apic().base());
        } else if (ecx == msr_tsc) {
            set_edx_eax(now(m) + cpus_.tsc_offset());
        } else {
            uc_x86_msr msr{ecx, 0};
            if (!m.engine_ok(uc_reg_read(m.uc(), UC_X86_REG_MSR, &msr), "uc_reg_read"))
                return;
            set_edx_eax(msr.value);
        }
        break;
    case SystemInstruction::wrmsr:
        if (ecx == msr_apic_base) {
            cpus_.apic().set_base(edx_eax);
            devices_changed();
        } else if (ecx == msr_tsc) {
            cpus_.tsc_offset() = edx_eax - now(m);
        } else {
            uc_x86_msr msr{ecx, edx_eax};
            if (!m.engine_ok(uc_reg_write(m.uc(), UC_X86_REG_MSR, &msr), "uc_reg_write"))
                return;
        }
        break;
    case SystemInstruction::rdtscp:
        if (!has_rdtscp(engine_cpuid())) {
            fault(6, std::nullopt);
            return;
        }
        {
            uc_x86_msr aux{msr_tsc_aux, 0};
            if (!m.engine_ok(uc_reg_read(m.uc(), UC_X86_REG_MSR, &aux), "uc_reg_read"))
                return;
            m.set_reg(UC_X86_REG_ECX, uint32_t(aux.value));
        }
        [[fallthrough]];
    case SystemInstruction::rdtsc:
        set_edx_eax(now(m) + cpus_.tsc_offset());
        break;
    case SystemInstruction::mov_to_cr4: {
        const uint32_t value = m.reg(insn.source);
        if (value & ~cr4_offered(engine_cpuid())) {
            fault(13, 0u);
            return;
        }
        m.set_reg(UC_X86_REG_CR4, value);
        m.flush_tlb();
        break;
    }
    default: // the paging instructions, only with the strict TLB
        if (!strict_ || !strict_->execute(m, insn)) {
            fault(13, 0u);
            return;
        }
        if (insn.kind == SystemInstruction::invlpg && insn.engine_may_run)
            return; // the engine's INVLPG drops its own entry of the page
    }
    m.set_reg(UC_X86_REG_EIP, m.code_offset(insn.address) + insn.length);
}

// Delivery as the processor chains it: an exception raised while delivering another is
// delivered in its place, or becomes a double fault where the two are both contributory
// (or a page fault meets a contributory fault or another page fault); a fault while
// delivering a double fault resets the machine (triple fault).
bool MultibootPlatform::on_interrupt(Machine &m, const Interrupt &event) {
    Interrupt irq = event;
    if (strict_ && strict_->answer(m, irq))
        return true; // the strict TLB's own fault, answered
    const uint32_t at_eip = m.code_linear(m.eip());
    const auto describe_at = [&] { return m.describe(at_eip); };
    uint32_t vector = irq.vector;
    std::optional<uint32_t> error_code = irq.error_code;
    x86::EventKind kind = irq.software   ? x86::EventKind::software
                          : irq.external ? x86::EventKind::external
                                         : x86::EventKind::exception;
    std::string first_why;
    for (int step = 0; step < 8; ++step) {
        x86::Delivery d = x86::deliver(m, vector, error_code, kind);
        if (d.delivered) {
            deliveries_.add({vector, at_eip, {}});
            return true;
        }
        deliveries_.add({vector, at_eip, d.why});
        const std::string at = describe_at();
        if (step == 0)
            first_why = d.why;
        if (!d.fault) {
            m.stop(EndReason::unhandled_fault,
                   fmt::format("vector {} at {} cannot be delivered: {}", vector, at, d.why));
            return true;
        }
        if (vector == X86_VECTOR_DOUBLE_FAULT && kind == x86::EventKind::exception) {
            std::string what = irq.vector == X86_VECTOR_DOUBLE_FAULT
                                   ? "a double fault"
                                   : fmt::format("vector {}", irq.vector);
            if (irq.error_code)
                what += fmt::format(" (error code 0x{:x})", *irq.error_code);
            std::string insn = m.disassemble(m.code_linear(m.eip()));
            m.stop(EndReason::triple_fault,
                   fmt::format("{} at {}{}, and the double fault could not be delivered: {}{}",
                               what, at, insn.empty() ? "" : ": " + insn, d.why, on_which()));
            return true;
        }
        // A fault while delivering INT n is taken at the INT instruction.
        if (kind == x86::EventKind::software)
            m.set_reg(UC_X86_REG_EIP, x86::software_instruction_start(m, vector));
        std::optional<uint32_t> first;
        if (kind == x86::EventKind::exception)
            first = vector;
        if (x86::makes_double_fault(first, d.fault->vector)) {
            vector = 8, error_code = 0u;
        } else {
            vector = d.fault->vector, error_code = d.fault->error_code;
        }
        kind = x86::EventKind::exception;
    }
    m.stop(EndReason::triple_fault, fmt::format("vector {} at {}: delivery does not settle: {}{}",
                                                irq.vector, describe_at(), first_why, on_which()));
    return true;
}

bool MultibootPlatform::on_port(Machine &m, PortAccess &a) {
    const uint16_t p = a.port;
    const uint8_t byte = uint8_t(a.value);
    if (p == PIC_MASTER_COMMAND || p == PIC_MASTER_DATA || p == PIC_SLAVE_COMMAND ||
        p == PIC_SLAVE_DATA) {
        Pic8259 &pic = p < 0xA0 ? pic_.master : pic_.slave;
        if (a.out) {
            pic.write((p & 1) == 0, byte);
            m.interrupt_line_changed(); // a mask or an end of interrupt
        } else
            a.value = pic.read((p & 1) == 0);
    } else if (p == PitChannel2::port || (p == 0x43 && a.out && (byte >> 6) == 2)) {
        if (p == 0x43)
            pit2_.control(byte, now(m));
        else if (a.out)
            pit2_.write(byte, now(m));
        else
            a.value = pit2_.read(now(m));
    } else if (p >= 0x40 && p <= 0x43) {
        if (a.out)
            pit_.write(p, byte, now(m));
        else
            a.value = pit_.read(p, now(m));
    } else if (DebugExit::claims(p)) {
        if (a.out) {
            debug_exit_ = a.value;
            m.stop(EndReason::debug_exit,
                   fmt::format("the kernel wrote 0x{:x} to port 0x{:x} (isa-debug-exit): QEMU "
                               "exits with status {}",
                               a.value, p, DebugExit::qemu_status(a.value)));
        }
    } else if (p == 0x61) {
        // Port 0x61's gate bit is channel 2's gate; channel 2's output reads as bit 5.
        system_.access(p, a.size, a.out, a.value);
        if (a.out)
            pit2_.set_gate(byte & 1, now(m));
        else
            a.value |= uint32_t(pit2_.output(now(m))) << 5;
    } else if (cmos_->access(p, a.out, a.value, now(m)) ||
               fw_cfg_->access(p, a.size, a.out, a.value) ||
               pci_.access(p, a.size, a.out, a.value)) {
    } else if (system_.access(p, a.size, a.out, a.value)) {
        if (system_.reset() && !m.ended())
            m.stop(EndReason::triple_fault,
                   fmt::format("the kernel reset the machine through {}", *system_.reset()));
    } else {
        serial_.access(p, a.out, a.value);
    }
    devices_changed();
    return true;
}

bool MultibootPlatform::io_permitted(Machine &m, uint16_t port, unsigned size) {
    const Registers r = m.registers();
    if ((r.tr.selector & ~3u) == 0 || r.tr.limit < 103)
        return false;
    uint16_t base = 0;
    if (!m.read_virt(r.tr.base + offsetof(x86::Tss32, iomap_base), &base, 2))
        return false;
    const uint32_t first = base + port / 8, last = base + (port + size - 1) / 8;
    if (last > r.tr.limit)
        return false;
    uint16_t bits = 0;
    if (!m.read_virt(r.tr.base + first, &bits, last == first ? 1 : 2))
        return false;
    const uint16_t wanted = uint16_t(((1u << size) - 1) << (port % 8));
    return (bits & wanted) == 0;
}

void MultibootPlatform::run_timer(Machine &m) {
    const uint64_t t = now(m);
    bool rose = false;
    while (pit_.next_tick() && *pit_.next_tick() <= t) {
        pit_.ticked();
        rose = true;
    }
    // The HPET's legacy route takes IRQ 0 from the 8254, as QEMU's does.
    if (rose && !hpet_.legacy_route())
        isa_irq(0);
}

std::optional<uint64_t> MultibootPlatform::next_deadline() const {
    std::optional<uint64_t> first = pit_.next_tick();
    auto take = [&](std::optional<uint64_t> d) {
        if (d && (!first || *d < *first))
            first = d;
    };
    take(hpet_.next_event());
    for (unsigned i = 0; i < cpus_.count(); ++i)
        take(cpus_.apic(i).next_event());
    return first;
}

std::optional<uint64_t> MultibootPlatform::next_deadline(Machine &) {
    std::optional<uint64_t> first = next_deadline();
    if (cpus_.count() == 1)
        return first;
    // A processor that may not run on (an INIT parked it) gives up its turn at once.
    if (cpus_.state(cpus_.current()) != Processors::State::running)
        return 0;
    // Its turn ends while another can run.
    if (cpus_.next_runnable(pic_.has_pending()) && (!first || cpus_.turn_end() < *first))
        first = cpus_.turn_end();
    return first;
}

void MultibootPlatform::on_deadline(Machine &m) {
    run_devices(m);
    if (cpus_.count() == 1 || cpus_.switch_requested())
        return;
    const bool may_run_on = cpus_.state(cpus_.current()) == Processors::State::running;
    if (may_run_on && now(m) < cpus_.turn_end())
        return;
    const uint32_t here = m.block_start_eip().value_or(m.eip());
    if (!may_run_on) {
        if (!give_up_turn(m))
            m.stop(EndReason::halt, place(m, here, " waiting for STARTUP"));
        else if (!m.ended())
            m.resume_at(m.block_start_eip().value_or(m.eip()));
    } else if (auto next = cpus_.next_runnable(pic_.has_pending())) {
        cpus_.request_switch(*next);
        m.resume_at(here);
    }
}

void MultibootPlatform::before_run(Machine &m) {
    if (!cpus_.switch_requested())
        return;
    cpus_.switch_if_requested(m, now(m));
    devices_changed();
}

std::string MultibootPlatform::on_which() const {
    if (cpus_.count() == 1)
        return {};
    return fmt::format(" on processor {}", cpus_.current());
}

void MultibootPlatform::run_devices(Machine &m) {
    const uint64_t t = now(m);
    run_timer(m);
    for (LocalApic &apic : cpus_.apics())
        apic.advance(t);
    hpet_.advance(t);
    devices_changed();
}

void MultibootPlatform::devices_changed() {
    if (machine_) {
        machine_->deadline_changed();
        machine_->interrupt_line_changed();
    }
}

void MultibootPlatform::deliver_external(Machine &m, uint8_t vector) {
    // At a block start EIP may still be the block's before it (the engine chained the two):
    // the interrupt returns to this block.
    if (auto ip = m.block_start_eip())
        m.set_reg(UC_X86_REG_EIP, *ip);
    Interrupt irq;
    irq.vector = vector;
    irq.external = true;
    on_interrupt(m, irq);
    m.interrupt_line_changed(); // another request may follow it (a trap gate keeps IF)
}

// The request the processor takes now: an NMI whatever IF says; with interrupts enabled,
// the 8259A pair's through LINT0 (QEMU lets ExtINT go first, it ignores priority), then
// the local APIC's by priority. True when one was delivered.
bool MultibootPlatform::deliver_pending(Machine &m) {
    LocalApic &lapic = cpus_.apic();
    if (lapic.take_nmi()) {
        deliver_external(m, 2);
        return true;
    }
    if (!(m.reg(UC_X86_REG_EFLAGS) & x86::eflags_if))
        return false;
    if (lapic.passes_pic() && pic_.has_pending()) {
        if (auto vector = pic_.take()) {
            deliver_external(m, *vector);
            return true;
        }
    }
    if (auto vector = lapic.deliverable()) {
        lapic.acknowledge(*vector);
        deliver_external(m, *vector);
        return true;
    }
    return false;
}

// HLT waits for the next interrupt: the clock moves on to the next device deadline, as
// often as it takes for one to reach the processor. The run ends only when nothing can
// wake it (interrupts disabled, or no deadline left whose interrupt is delivered).
bool MultibootPlatform::on_halt(Machine &m) {
    if (cpus_.count() > 1) {
        if (auto ip = m.block_start_eip()) // a jump to itself: its own block
            m.set_reg(UC_X86_REG_EIP, *ip);
        cpus_.halt_current((m.reg(UC_X86_REG_EFLAGS) & x86::eflags_if) != 0);
        return give_up_turn(m);
    }
    if (!(m.reg(UC_X86_REG_EFLAGS) & x86::eflags_if))
        return false;
    for (int wakes = 0; wakes < 100000; ++wakes) {
        run_devices(m);
        if (deliver_pending(m))
            return !m.ended();
        const auto due = next_deadline();
        if (!due)
            return false;
        m.idle_until(*due);
    }
    return false;
}

// With several processors a halt waits as on one, for every processor at once: another that
// can run takes over, and when none can, the clock moves on to the next device deadline
// until an interrupt wakes one. An NMI wakes a processor whatever its IF.
bool MultibootPlatform::give_up_turn(Machine &m) {
    for (int wakes = 0; wakes < 100000; ++wakes) {
        run_devices(m);
        if (cpus_.state(cpus_.current()) == Processors::State::halted && deliver_pending(m)) {
            cpus_.wake_current();
            return !m.ended();
        }
        if (auto next = cpus_.next_runnable(pic_.has_pending())) {
            cpus_.request_switch(*next);
            return true;
        }
        const auto due = next_deadline();
        if (!due)
            return false;
        m.idle_until(*due);
    }
    return false;
}

std::string MultibootPlatform::describe_other(uint32_t address) const {
    const auto &image = options_.image_module;
    return image && image->elf ? image->elf->describe(address) : std::string();
}

std::optional<uint32_t> MultibootPlatform::translate(Machine &m, uint32_t vaddr) {
    if (strict_)
        return strict_->translate(m, vaddr);
    return x86::page_walk(m, vaddr).paddr;
}

void require_multiboot_header(std::span<const uint8_t> file, const std::string &name) {
    constexpr uint32_t magic = MULTIBOOT_HEADER_MAGIC, search = 8192;
    for (size_t at = 0; at + 12 <= std::min<size_t>(file.size(), search); at += 4) {
        uint32_t w[3];
        std::memcpy(w, file.data() + at, sizeof w);
        if (w[0] == magic && uint32_t(w[0] + w[1] + w[2]) == 0)
            return;
    }
    throw InputError(fmt::format("{}: no Multiboot header in its first {} bytes", name, search));
}

int host_exit_status(const Result &r, const MultibootPlatform *pc) {
    if (r.verdict)
        return r.verdict->exit_code();
    if (r.reason == EndReason::debug_exit)
        return pc && pc->debug_exit_value() ? DebugExit::qemu_status(*pc->debug_exit_value()) : 1;
    return r.reason == EndReason::spin || r.reason == EndReason::halt ? 0 : 1;
}

} // namespace hvsim
