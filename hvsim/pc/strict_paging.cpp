// The strict TLB's shadow tables, its page faults and the paging instructions it carries out.
#include "hvsim/pc/strict_paging.h"

#include <fmt/format.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "hvsim/x86/page_entry.h"
#include "hvsim/x86/x86_paging.h"
#include "hvsim/x86/x86_records.h"

namespace hvsim {

namespace {

using x86::PageEntry;
// The W bit carries the dirty rule: install() leaves it out while the guest's page is clean, so
// the first write faults and reaches answer().
constexpr uint32_t P = PageEntry::present_bit, W = PageEntry::writable_bit, U = PageEntry::user_bit,
                   A = PageEntry::accessed_bit, D = PageEntry::dirty_bit;
constexpr uint32_t cr0_nw = 1u << 29, cr0_cd = 1u << 30, cr4_pae = 1u << 5;

// The guest's tables in guest RAM.
struct RamTables : TableMemory {
    explicit RamTables(Machine &machine) : m(machine) {}
    std::optional<uint32_t> read32(uint32_t paddr) override {
        uint32_t v = 0;
        if (!m.read_phys(paddr, &v, 4))
            return std::nullopt;
        return v;
    }
    void write32(uint32_t paddr, uint32_t value) override { m.write_phys(paddr, &value, 4); }
    Machine &m;
};

// The engine's own value, which for CR0.WP, CR2 and CR3 can differ from the guest's; read() gives
// the guest's view.
uint32_t raw(Machine &m, int id) {
    uint64_t v = 0;
    if (uc_reg_read(m.uc(), id, &v) != UC_ERR_OK)
        throw std::runtime_error("uc_reg_read of a control register");
    return uint32_t(v);
}

// Maps a Capstone register to its Unicorn id. The 0 at the end covers X86_REG_INVALID, Capstone's
// mark for no base or index, which linear_address() counts as 0.
int engine_register(x86_reg r) {
    switch (r) {
    case X86_REG_EAX:
        return UC_X86_REG_EAX;
    case X86_REG_EBX:
        return UC_X86_REG_EBX;
    case X86_REG_ECX:
        return UC_X86_REG_ECX;
    case X86_REG_EDX:
        return UC_X86_REG_EDX;
    case X86_REG_ESI:
        return UC_X86_REG_ESI;
    case X86_REG_EDI:
        return UC_X86_REG_EDI;
    case X86_REG_EBP:
        return UC_X86_REG_EBP;
    case X86_REG_ESP:
        return UC_X86_REG_ESP;
    case X86_REG_CS:
        return UC_X86_REG_CS;
    case X86_REG_DS:
        return UC_X86_REG_DS;
    case X86_REG_ES:
        return UC_X86_REG_ES;
    case X86_REG_FS:
        return UC_X86_REG_FS;
    case X86_REG_GS:
        return UC_X86_REG_GS;
    case X86_REG_SS:
        return UC_X86_REG_SS;
    default:
        return 0;
    }
}

} // namespace

StrictPaging::StrictPaging() {
    void *p = mmap(nullptr, area_size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED)
        throw std::runtime_error("cannot reserve host memory for the strict TLB's tables");
    area_ = static_cast<uint8_t *>(p);
    // Tables are touched sparsely: a huge page zeroed at each first touch costs more.
    madvise(p, area_size, MADV_NOHUGEPAGE);
    if (cs_open(CS_ARCH_X86, CS_MODE_32, &decoder_) != CS_ERR_OK ||
        cs_option(decoder_, CS_OPT_DETAIL, CS_OPT_ON) != CS_ERR_OK) {
        munmap(area_, area_size);
        throw std::runtime_error("cannot open the disassembler");
    }
}

StrictPaging::~StrictPaging() {
    if (decoder_)
        cs_close(&decoder_);
    // While the area is mapped the engine uses this host memory directly, so no guest code may run
    // after this.
    munmap(area_, area_size);
}

void StrictPaging::attach(Machine &m) {
    m_ = &m;
    // Both guest values are taken from the engine before its CR3 is pointed at the shadow
    // directory; after that guest_cr3_ is what remains of the guest's CR3.
    guest_cr3_ = raw(m, UC_X86_REG_CR3);
    guest_wp_ = (raw(m, UC_X86_REG_CR0) & PagingControls::cr0_wp) != 0;
    set_engine(UC_X86_REG_CR3, area_base);
    map_area(paging());
    m.set_control_registers(this);
}

// The area is in the engine's physical space only while the engine pages through it: with
// paging off the guest's physical addresses there reach nothing, as on the engine's TLB.
void StrictPaging::map_area(bool mapped) {
    if (mapped == area_mapped_)
        return;
    const uc_err err =
        mapped ? uc_mem_map_ptr(m_->uc(), area_base, area_size, UC_PROT_READ | UC_PROT_WRITE, area_)
               : uc_mem_unmap(m_->uc(), area_base, area_size);
    if (err != UC_ERR_OK)
        throw std::runtime_error(fmt::format("cannot {} the strict TLB's tables: {}",
                                             mapped ? "map" : "unmap", uc_strerror(err)));
    area_mapped_ = mapped;
}

uint32_t StrictPaging::engine_cr0() const {
    return raw(*m_, UC_X86_REG_CR0);
}

PagingControls StrictPaging::controls() const {
    // Rebuilds the guest's view. If the guest loads CR0 with 0x80000001, write() gives the engine
    // 0x80010001 (WP forced) and guest_wp_ is false, so this returns 0x80000001 again.
    PagingControls c;
    const uint32_t engine = engine_cr0();
    // Without paging the engine's CR0 is the guest's (real-address mode writes it itself).
    c.cr0 = !(engine & PagingControls::cr0_pg)
                ? engine
                : (engine & ~PagingControls::cr0_wp) | (guest_wp_ ? PagingControls::cr0_wp : 0);
    c.cr3 = guest_cr3_;
    c.cr4 = raw(*m_, UC_X86_REG_CR4);
    return c;
}

void StrictPaging::set_engine(int id, uint32_t value) {
    uint64_t v = value;
    if (uc_reg_write(m_->uc(), id, &v) != UC_ERR_OK)
        throw std::runtime_error("uc_reg_write of a control register");
}

uint32_t StrictPaging::read(int id) {
    switch (id) {
    case UC_X86_REG_CR0:
        return controls().cr0;
    case UC_X86_REG_CR2:
        return guest_cr2_;
    case UC_X86_REG_CR3:
        return guest_cr3_;
    default:
        return raw(*m_, id);
    }
}

void StrictPaging::write(int id, uint32_t value) {
    // Taken before anything changes: controls() is built from guest_wp_ and the engine's
    // registers, which the cases below overwrite.
    const PagingControls before = controls();
    switch (id) {
    case UC_X86_REG_CR0:
        guest_wp_ = (value & PagingControls::cr0_wp) != 0;
        // The engine writes through a clean page's entry only after it came here.
        if (value & PagingControls::cr0_pg)
            map_area(true);
        // The order matters: the area is mapped before PG goes on and unmapped only after it goes
        // off, so the engine does not page through a directory missing from its physical space.
        set_engine(id, value & PagingControls::cr0_pg ? value | PagingControls::cr0_wp : value);
        if (!(value & PagingControls::cr0_pg))
            map_area(false);
        controls_changed(before);
        break;
    case UC_X86_REG_CR2:
        guest_cr2_ = value; // the engine's own is the last shadow fault's
        break;
    case UC_X86_REG_CR3:
        // The engine's CR3 stays at area_base; a new address space is an emptied shadow.
        // guest_cr3_ is set first because load_cr3() gets it through controls(). Translations the
        // record keeps come back one fault at a time.
        guest_cr3_ = value;
        tlb_.load_cr3(controls());
        clear_all();
        flush(*m_);
        break;
    case UC_X86_REG_CR4:
        set_engine(id, value);
        controls_changed(before);
        break;
    default:
        set_engine(id, value);
    }
}

void StrictPaging::controls_changed(const PagingControls &before) {
    const PagingControls now = controls();
    if ((now.cr4 & cr4_pae) && (now.cr0 & PagingControls::cr0_pg) && !m_->ended())
        m_->stop(EndReason::unhandled_fault,
                 fmt::format("PAE paging at {}: the strict TLB knows two-level paging only "
                             "(--tlb engine runs it as the engine does)",
                             m_->describe(m_->eip())));
    if (!StrictTlb::changes_paging(before, now))
        return;
    tlb_.paging_changed();
    clear_all();
    flush(*m_);
}

void StrictPaging::notice_task_switch(Machine &m) {
    // The engine's CR3 is area_base except after a task switch it made itself, so another value is
    // the new task's CR3. Once the shadow directory is put back, a second call finds nothing to
    // do.
    const uint32_t engine_cr3 = raw(m, UC_X86_REG_CR3);
    if (engine_cr3 == area_base)
        return;
    set_engine(UC_X86_REG_CR3, area_base);
    guest_cr3_ = engine_cr3;
    tlb_.load_cr3(controls());
    clear_all();
    flush(m);
}

bool StrictPaging::answer(Machine &m, Interrupt &irq) {
    if (irq.vector != 14 || irq.software || irq.injected || irq.external || !irq.error_code)
        return false;
    notice_task_switch(m);
    if (!paging())
        return false;
    // The engine's CR2 holds the shadow fault's address. It is copied to guest_cr2_ only when the
    // fault proves to be the guest's, so an answered fault stays invisible to the guest.
    const uint32_t vaddr = raw(m, UC_X86_REG_CR2);
    const uint32_t code = *irq.error_code;
    const bool user = (code & x86::PageFaultError::user_bit) != 0;
    const bool write = x86::PageFaultError::write(code);
    RamTables mem(m);
    // Asked before fill(), which may change what the record holds for the page.
    const bool held = tlb_.held(vaddr, user).has_value();
    const StrictTlb::Answer a = tlb_.fill(
        {vaddr, write ? StrictTlb::Kind::write : StrictTlb::Kind::read, user}, controls(), mem);
    if (!a.frame) {
        // The guest's fault. A stale entry that refused it left the record, with the rest
        // of its 4 MiB page where it was one: the shadow drops them too.
        if (held) {
            clear_all();
            flush(m);
        }
        // The engine's code describes the shadow. A user write to a present read-only page not yet
        // in the shadow raises 6 (not present, write, user), while the guest's tables give 7.
        irq.error_code = a.error_code;
        guest_cr2_ = vaddr;
        return false;
    }
    // Installing such a frame would map the shadow tables themselves into the guest's address
    // space. Returning true keeps the fault from being taken for the guest's once the run is
    // stopped.
    if (*a.frame >= area_base && *a.frame - area_base < area_size) {
        m.stop(EndReason::unhandled_fault,
               fmt::format("access at 0x{:08x} to frame 0x{:08x} outside guest memory (in the "
                           "block at {})",
                           vaddr, *a.frame, m.describe(m.eip())));
        return true;
    }
    // One translation a page in the shadow: the other class's, if it differs, goes.
    if (auto other = tlb_.held(vaddr, !user); other && *other != *a.frame)
        tlb_.forget(vaddr, !user);
    install(m, vaddr, *a.frame, a.writable, user);
    ++answered_;
    return true;
}

void StrictPaging::install(Machine &m, uint32_t vaddr, uint32_t frame, bool writable, bool user) {
    auto *directory = reinterpret_cast<uint32_t *>(area_);
    // Page 0 of the area is the directory and page 1 + slot the table for that slot. For
    // 0xC0101000 the slot is 0x300, the table lies at offset 0x301000 and the entry is number
    // 0x101 in it.
    const uint32_t slot = vaddr >> 22;
    if (!(directory[slot] & P)) {
        // The directory entry grants everything, since x86 combines the rights of both levels; the
        // table entry alone then limits the page. The slot is noted once, for clear_all().
        directory[slot] = (area_base + 4096 * (1 + slot)) | P | W | U | A;
        tables_.push_back(slot);
    }
    uint32_t &entry =
        reinterpret_cast<uint32_t *>(area_ + 4096 * (1 + slot))[x86::table_index(vaddr)];
    // Accessed and dirty are set from the start, so the engine has no reason to update the entry;
    // the guest's own bits live in its own tables.
    const uint32_t next =
        (frame & PageEntry::frame_mask) | P | A | D | (writable ? W : 0) | (user ? U : 0);
    // Kept to tell a grant from a loss: a page turning writable at the same frame needs no flush,
    // while one going from user to supervisor loses U and must leave the engine's TLB.
    const uint32_t old = entry;
    entry = next;
    // Granting needs no flush (the engine caches no refusal); taking away does.
    if ((old & P) && ((old & PageEntry::frame_mask) != (next & PageEntry::frame_mask) ||
                      (old & ~next & (W | U))))
        flush(m);
}

void StrictPaging::clear_page(uint32_t vaddr) {
    auto *directory = reinterpret_cast<uint32_t *>(area_);
    if (directory[vaddr >> 22] & P)
        reinterpret_cast<uint32_t *>(area_ + 4096 * (1 + (vaddr >> 22)))[x86::table_index(vaddr)] =
            0;
}

void StrictPaging::clear_all() {
    auto *directory = reinterpret_cast<uint32_t *>(area_);
    // Keeps the rule that a table whose slot is not in tables_ is all zeros, so install() can link
    // it without clearing it. Callers flush the engine's TLB afterwards.
    for (uint32_t slot : tables_) {
        std::memset(area_ + 4096 * (1 + slot), 0, 4096);
        directory[slot] = 0;
    }
    tables_.clear();
}

void StrictPaging::flush(Machine &m) {
    m.flush_tlb();
}

uint32_t StrictPaging::linear_address(Machine &m, const SystemInstruction &insn) {
    uint8_t bytes[16] = {};
    const size_t n = std::min<size_t>(insn.length, sizeof bytes);
    m.read_virt(insn.address, bytes, n);
    cs_insn *in = nullptr;
    const size_t count = cs_disasm(decoder_, bytes, n, insn.address, 1, &in);
    uint32_t linear = 0;
    if (count == 1 && in[0].detail && in[0].detail->x86.op_count >= 1 &&
        in[0].detail->x86.operands[0].type == X86_OP_MEM) {
        const x86_op_mem &mem = in[0].detail->x86.operands[0].mem;
        auto value = [&](x86_reg r) {
            const int id = engine_register(r);
            return id ? m.reg(id) : 0u;
        };
        // Sums wrap at 32 bits: a displacement of -4 is added as 0xFFFFFFFC. With EAX 0x1000 and
        // ECX 2, [eax+ecx*4+0x10] gives 0x1018 before the segment's base.
        linear = value(mem.base) + value(mem.index) * uint32_t(mem.scale) + uint32_t(mem.disp);
        // The segment's base, from the descriptor its selector names (the LDT's: 0).
        x86_reg seg = mem.segment;
        if (seg == X86_REG_INVALID)
            seg = mem.base == X86_REG_ESP || mem.base == X86_REG_EBP ? X86_REG_SS : X86_REG_DS;
        const uint32_t selector = m.reg(engine_register(seg));
        uc_x86_mmr gdtr{};
        uint64_t descriptor = 0;
        // The descriptor's last byte must lie within the GDT's limit: selector 0x2B needs bytes
        // 0x28 to 0x2F, so a limit of 0x2F passes and 0x2E does not. A selector that fails adds no
        // base.
        if (m.engine_ok(uc_reg_read(m.uc(), UC_X86_REG_GDTR, &gdtr), "uc_reg_read of GDTR") &&
            (selector & ~3u) != 0 && !(selector & 4) && (selector | 7) <= gdtr.limit &&
            m.read_virt(uint32_t(gdtr.base) + (selector & ~7u), &descriptor, 8))
            linear += x86::decode_descriptor(descriptor).base;
    }
    if (count)
        cs_free(in, count);
    return linear;
}

bool StrictPaging::execute(Machine &m, const SystemInstruction &insn) {
    // Has to come first: after a task switch MOV from CR3 must give the new task's value, and
    // INVLPG must act on the record as that switch left it.
    notice_task_switch(m);
    const uint32_t source = insn.source ? m.reg(insn.source) : 0;
    switch (insn.kind) {
    case SystemInstruction::invlpg: {
        const uint32_t linear = linear_address(m, insn);
        if (tlb_.invalidate_page(linear)) {
            clear_all(); // a 4 MiB page's translations, wherever they lie in the shadow
            flush(m);
        } else {
            clear_page(linear);
            // The engine's own INVLPG, when it runs it, drops just that page's entry.
            if (!insn.engine_may_run)
                flush(m);
        }
        return true;
    }
    case SystemInstruction::mov_to_cr0:
        // Checked before anything is written, so a refused load leaves the control registers as
        // they were. 0x80000000 (PG without PE) and 0x20000001 (NW without CD) are refused;
        // 0x60000001 passes.
        if (((source & PagingControls::cr0_pg) && !(source & x86::cr0_pe)) ||
            ((source & cr0_nw) && !(source & cr0_cd)))
            return false;
        write(UC_X86_REG_CR0, source);
        return true;
    case SystemInstruction::mov_to_cr2:
        write(UC_X86_REG_CR2, source);
        return true;
    case SystemInstruction::mov_to_cr3:
        write(UC_X86_REG_CR3, source);
        return true;
    case SystemInstruction::mov_from_cr0:
        m.set_reg(insn.source, read(UC_X86_REG_CR0));
        return true;
    case SystemInstruction::mov_from_cr2:
        m.set_reg(insn.source, read(UC_X86_REG_CR2));
        return true;
    case SystemInstruction::mov_from_cr3:
        m.set_reg(insn.source, read(UC_X86_REG_CR3));
        return true;
    default:
        return true;
    }
}

std::optional<uint32_t> StrictPaging::translate(Machine &m, uint32_t vaddr) {
    if (!paging())
        return vaddr;
    const bool user = (m.reg(UC_X86_REG_CS) & 3) == 3;
    // The record comes before the tables because the processor may go on using a held translation
    // after its table entry has changed. The current privilege class is tried first, then the
    // other.
    for (bool cls : {user, !user})
        if (auto frame = tlb_.held(vaddr, cls))
            return *frame | (vaddr & 0xFFF);
    return x86::page_walk(m, vaddr).paddr;
}

} // namespace hvsim
