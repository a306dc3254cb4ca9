// The machine's state as the host reads and writes it: registers, guest memory by physical
// and virtual address, texts, symbols, the screen and disassembly; and the test helpers.
#include <capstone/capstone.h>
#include <fmt/format.h>

#include <cstring>
#include <stdexcept>

#include "hvsim/engine/machine_parts.h"
#include "hvsim/engine/quirks/exception_state.h"

namespace hvsim {

// Every row ends in a newline, the last one too, and keeps its trailing blanks.
std::string Screen::joined() const {
    std::string out;
    for (const std::string &line : text)
        out += line + '\n';
    return out;
}

// ---- registers

uint32_t Machine::reg(int id) const {
    // When controls_ is set, it answers for CR0, CR2, CR3 and CR4 in place of the engine;
    // set_reg() makes the same choice, so both sides see one value. The range test relies on the
    // ids of CR2 to CR4 being consecutive.
    if (controls_ && (id == UC_X86_REG_CR0 || (id >= UC_X86_REG_CR2 && id <= UC_X86_REG_CR4)))
        return controls_->read(id);
    // Zeroed first because the engine may fill fewer than eight bytes: a 16-bit selector must not
    // come back with stray upper bits.
    uint64_t v = 0;
    uc_check(uc_reg_read(uc_, id, &v), "uc_reg_read");
    return static_cast<uint32_t>(v);
}

void Machine::set_reg(int id, uint32_t value) {
    // EFLAGS holds the interrupt flag, so writing it can change whether an interrupt may be taken.
    if (id == UC_X86_REG_EFLAGS)
        interrupt_line_changed();
    if (controls_ && (id == UC_X86_REG_CR0 || (id >= UC_X86_REG_CR2 && id <= UC_X86_REG_CR4))) {
        controls_->write(id, value);
        return;
    }
    uint64_t v = value;
    if (id == UC_X86_REG_CR2) {
        // The engine loads CR3 with a host's CR2 too (EngineQuirks.AHostWriteOfCr2LoadsCr3).
        uint64_t cr3 = reg(UC_X86_REG_CR3);
        // CR3 was read before this write and is put back after it; in another order the guest
        // would be left with the fault address as its page directory.
        uc_check(uc_reg_write(uc_, id, &v), "uc_reg_write");
        uc_check(uc_reg_write(uc_, UC_X86_REG_CR3, &cr3), "uc_reg_write");
        return;
    }
    uc_check(uc_reg_write(uc_, id, &v), "uc_reg_write");
}

uint32_t Machine::eip() const {
    return reg(UC_X86_REG_EIP);
}

Registers Machine::registers() const {
    Registers r;
    r.eax = reg(UC_X86_REG_EAX), r.ebx = reg(UC_X86_REG_EBX), r.ecx = reg(UC_X86_REG_ECX);
    r.edx = reg(UC_X86_REG_EDX), r.esi = reg(UC_X86_REG_ESI), r.edi = reg(UC_X86_REG_EDI);
    r.ebp = reg(UC_X86_REG_EBP), r.esp = reg(UC_X86_REG_ESP), r.eip = reg(UC_X86_REG_EIP);
    r.eflags = reg(UC_X86_REG_EFLAGS);
    r.cs = uint16_t(reg(UC_X86_REG_CS)), r.ds = uint16_t(reg(UC_X86_REG_DS));
    r.es = uint16_t(reg(UC_X86_REG_ES)), r.fs = uint16_t(reg(UC_X86_REG_FS));
    r.gs = uint16_t(reg(UC_X86_REG_GS)), r.ss = uint16_t(reg(UC_X86_REG_SS));
    r.cr0 = reg(UC_X86_REG_CR0), r.cr2 = reg(UC_X86_REG_CR2), r.cr3 = reg(UC_X86_REG_CR3);
    r.cr4 = reg(UC_X86_REG_CR4);
    // Descriptor-table registers must be read into a uc_x86_mmr: a plain integer is too
    // small and the read corrupts the caller's stack.
    auto mmr = [&](int id) {
        uc_x86_mmr m{};
        uc_check(uc_reg_read(uc_, id, &m), "uc_reg_read");
        return SegmentCache{m.selector, static_cast<uint32_t>(m.base), m.limit, m.flags};
    };
    r.gdtr = mmr(UC_X86_REG_GDTR), r.idtr = mmr(UC_X86_REG_IDTR);
    r.tr = mmr(UC_X86_REG_TR), r.ldtr = mmr(UC_X86_REG_LDTR);
    return r;
}

// The inverse of code_linear(). With CR0.PE clear and CS 0x1000, linear 0x12345 gives 0x12345 -
// 0x10000 = 0x2345. With PE set the address is returned as it is, which takes the code segment's
// base as 0.
uint32_t Machine::code_offset(uint32_t linear) const {
    return (reg(UC_X86_REG_CR0) & x86::cr0_pe) ? linear : linear - (reg(UC_X86_REG_CS) << 4);
}

unsigned Machine::cpl() const {
    // The low two bits of CS are a privilege level only in protected mode: CS 0x1B gives 3. In
    // real mode CS is a paragraph number, and the level is 0.
    return (reg(UC_X86_REG_CR0) & x86::cr0_pe) ? reg(UC_X86_REG_CS) & 3 : 0;
}

std::optional<uint32_t> Machine::block_start_eip() const {
    if (!block_start_)
        return std::nullopt;
    return code_offset(*block_start_);
}

uint32_t Machine::code_linear(uint32_t offset) const {
    return (reg(UC_X86_REG_CR0) & x86::cr0_pe) ? offset : (reg(UC_X86_REG_CS) << 4) + offset;
}

// ---- memory

bool Machine::read_phys(uint64_t paddr, void *out, size_t len) const {
    // paddr is tested first so that the subtraction cannot wrap; comparing paddr + len instead
    // could overflow and let a huge length through.
    if (paddr > config_.ram_size || len > config_.ram_size - paddr)
        return false;
    std::memcpy(out, ram_ + paddr, len);
    return true;
}

bool Machine::write_phys(uint64_t paddr, const void *in, size_t len) {
    if (paddr > config_.ram_size || len > config_.ram_size - paddr)
        return false;
    std::memcpy(ram_ + paddr, in, len);
    return true;
}

// Splits [vaddr, vaddr + len) at page boundaries and hands each piece's physical address
// to `access`; false when a page is unmapped or `access` fails.
template <typename Access>
static bool by_page(Machine &m, uint32_t vaddr, size_t len, Access access, bool in_force = false) {
    // Kept in 64 bits so that a range running past 4 GiB is seen and refused rather than wrapping
    // to address 0.
    uint64_t v = vaddr;
    size_t done = 0;
    while (done < len) {
        if (v > UINT32_MAX)
            return false;
        // At most up to the page's end: 5 bytes at 0x1FFE go as 2 bytes, then 3 at 0x2000, each
        // translated on its own.
        size_t chunk = std::min<size_t>(len - done, 4096 - (v & 0xFFF));
        // Without a platform there is no translation, and the virtual address serves as the
        // physical one.
        auto p = !m.platform() ? std::optional<uint32_t>(uint32_t(v))
                 : in_force    ? m.platform()->translate_in_force(m, uint32_t(v))
                               : m.platform()->translate(m, uint32_t(v));
        if (!p || !access(*p, done, chunk))
            return false;
        v += chunk, done += chunk;
    }
    return true;
}

bool Machine::read_virt(uint32_t vaddr, void *out, size_t len) {
    auto *dst = static_cast<uint8_t *>(out);
    return by_page(*this, vaddr, len,
                   [&](uint32_t p, size_t at, size_t n) { return read_phys(p, dst + at, n); });
}

// Pages are written as they are reached, so on false the pieces before the failing page have
// already been changed. read_virt() likewise may leave `out` partly filled.
bool Machine::write_virt(uint32_t vaddr, const void *in, size_t len) {
    auto *src = static_cast<const uint8_t *>(in);
    return by_page(*this, vaddr, len,
                   [&](uint32_t p, size_t at, size_t n) { return write_phys(p, src + at, n); });
}

std::optional<uint32_t> Machine::read32(uint32_t vaddr) {
    uint32_t v;
    if (!read_virt(vaddr, &v, 4))
        return std::nullopt;
    return v;
}

bool Machine::write32(uint32_t vaddr, uint32_t value) {
    return write_virt(vaddr, &value, 4);
}

// The terminating zero must lie within the first `limit` bytes, so the longest text returned has
// limit - 1 characters. `why` is written only on failure and is phrased to follow the name of what
// was read.
std::optional<std::string> Machine::read_text(uint32_t vaddr, uint32_t limit, std::string *why) {
    std::string out;
    uint64_t v = vaddr;
    while (out.size() < limit) {
        uint8_t chunk[256];
        // A piece never crosses a page, so a text that ends just before an unmapped page is still
        // read.
        size_t n = std::min<size_t>({sizeof chunk, limit - out.size(), 4096 - (v & 0xFFF)});
        const bool read =
            v <= UINT32_MAX &&
            by_page(
                *this, uint32_t(v), n,
                [&](uint32_t p, size_t at, size_t k) { return read_phys(p, chunk + at, k); }, true);
        if (!read) {
            if (why)
                *why = fmt::format("is unreadable at 0x{:08x}", v);
            return std::nullopt;
        }
        auto *zero = static_cast<uint8_t *>(std::memchr(chunk, 0, n));
        if (zero) {
            out.append(reinterpret_cast<char *>(chunk), zero - chunk);
            return out;
        }
        out.append(reinterpret_cast<char *>(chunk), n);
        v += n;
    }
    if (why)
        *why = fmt::format("has no terminating zero within {} bytes", limit);
    return std::nullopt;
}

// ---- symbols, screen, disassembly

std::string Platform::place(Machine &m, uint32_t address, std::string_view note) {
    return m.describe(address) + std::string(note);
}

// The kernel image's symbols come first, then whatever else the platform can name, then the bare
// address.
std::string Machine::describe(uint32_t address) const {
    std::string sym = image_.describe(address);
    if (sym.empty() && platform_ != nullptr)
        sym = platform_->describe_other(address);
    return sym.empty() ? fmt::format("0x{:08x}", address)
                       : fmt::format("0x{:08x} ({})", address, sym);
}

Screen Machine::screen() const {
    Screen s;
    // Zeroed so that a read outside RAM, whose result is not checked, shows a blank screen.
    uint8_t cells[Screen::rows * Screen::columns * 2] = {};
    read_phys(vga_text, cells, sizeof cells);
    for (int r = 0; r < Screen::rows; ++r) {
        s.text[r].resize(Screen::columns);
        for (int c = 0; c < Screen::columns; ++c) {
            uint8_t ch = cells[(r * Screen::columns + c) * 2];
            // Each cell is a character byte followed by its attribute byte. A zero shows as a
            // blank, and bytes outside printable ASCII as a dot.
            s.text[r][c] = ch == 0 ? ' ' : (ch >= 0x20 && ch < 0x7F) ? char(ch) : '.';
            s.attributes[r][c] = cells[(r * Screen::columns + c) * 2 + 1];
        }
    }
    return s;
}

uint32_t Machine::instruction_length(uint32_t vaddr) {
    uint8_t bytes[16];
    size_t n = 0;
    // Read byte by byte, so an instruction that ends right before an unreadable page still decodes
    // from the bytes there are. Returns 0 when none decodes.
    while (n < sizeof bytes && uint64_t(vaddr) + n <= UINT32_MAX &&
           read_virt(uint32_t(vaddr + n), bytes + n, 1))
        ++n;
    cs_insn *insn = nullptr;
    const size_t count = cs_disasm(capstone_, bytes, n, vaddr, 1, &insn);
    if (count == 0)
        return 0;
    const uint32_t length = insn[0].size;
    cs_free(insn, count);
    return length;
}

std::string Machine::disassemble(uint32_t vaddr) {
    uint8_t bytes[16];
    size_t n = 0;
    while (n < sizeof bytes && uint64_t(vaddr) + n <= UINT32_MAX &&
           read_virt(uint32_t(vaddr + n), bytes + n, 1))
        ++n;
    cs_insn *insn = nullptr;
    // 16-bit code while CR0.PE is clear.
    const size_t handle = (reg(UC_X86_REG_CR0) & x86::cr0_pe) ? capstone_ : capstone16_;
    size_t count = cs_disasm(handle, bytes, n, vaddr, 1, &insn);
    if (count == 0)
        return {};
    std::string text = insn[0].mnemonic;
    // Instructions without operands, such as hlt, get no trailing space.
    if (insn[0].op_str[0])
        text += std::string(" ") + insn[0].op_str;
    cs_free(insn, count);
    return text;
}

// ---- test helpers

bool Machine::inject_exception(uint32_t vector, std::optional<uint32_t> error_code) {
    if (!booted_ || ended())
        return false;
    exceptions_->reset();
    Interrupt irq;
    irq.vector = vector;
    irq.instruction = eip();
    irq.error_code = error_code;
    irq.injected = true;
    // The platform may end the run itself while handling the exception; the ended() test keeps its
    // reason from being replaced.
    if (!platform_->on_interrupt(*this, irq) && !ended())
        stop(EndReason::unhandled_fault,
             fmt::format("unhandled injected exception {} at {}", vector, describe(eip())));
    return !ended();
}

// Does what a near RET would, with EAX as the return value. ESP must point at the return address,
// as on entry to a function before anything is pushed. An unreadable stack throws before any
// register is changed.
void Machine::force_return(uint32_t eax) {
    uint32_t esp = reg(UC_X86_REG_ESP);
    auto ret = read32(esp);
    if (!ret)
        throw std::runtime_error(fmt::format("force_return: stack at 0x{:08x} unreadable", esp));
    set_reg(UC_X86_REG_EIP, *ret);
    set_reg(UC_X86_REG_ESP, esp + 4);
    set_reg(UC_X86_REG_EAX, eax);
}

} // namespace hvsim
