// The reference PC's strict TLB (`hvsim --host --tlb strict`): the guest's translations come
// from a StrictTlb record (hvsim/x86/strict_tlb.h), which never evicts, instead of the engine's
// own TLB, which does.
//
//   guest tables --walk on a miss--> StrictTlb (per page and privilege class, until x86 lets
//                                    it go: INVLPG, a CR3 load, a paging control change)
//   StrictTlb --install--> shadow tables in an area of the machine's own (the engine's CR3)
//
// Every shadow entry starts not present, so the engine's own walk faults with the exact CR2
// and privilege (an implicit supervisor access at CPL 3 faults as a supervisor one). The
// fault is answered here: from the record, or by walking the guest's tables (accessed and
// dirty set as the processor sets them), and the entry installed; or it is the guest's #PF,
// with the error code the guest's tables give. A shadow entry is writable only once its
// guest entry is dirty, and the engine runs with CR0.WP set, so that the first supervisor
// write to a clean page comes here too; the guest sees its own CR0.WP.
//
// The shadow holds one translation a page, the record one a page and class: where the two
// classes' translations of a page name different frames (the tables changed between a
// supervisor and a user access with no invalidation), the class used last keeps it and the
// other is dropped, as a processor may drop any translation. Where they differ in rights
// only, the entry follows the class that last faulted on it.
//
// The machine stops before INVLPG and MOV to and from CR0 and CR3 (hvsim/engine/machine.h's system
// instructions) and does here what the instruction does; host writes of the control
// registers (a delivery through a task gate loads CR3) come through ControlRegisters. A task
// switch the engine makes itself (JMP, CALL or IRET to a task) loads the guest's CR3 into the
// engine; that is seen at the next page fault, paging instruction or interrupt-line check and
// taken as the CR3 load it was.
#pragma once

#include <capstone/capstone.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "hvsim/engine/machine.h"
#include "hvsim/x86/strict_tlb.h"

namespace hvsim {

class StrictPaging : public ControlRegisters {
  public:
    // The shadow tables' area in the engine's physical space, above the largest RAM and
    // below the PC's device pages: a directory and a table for each of its 1,024 entries.
    // Mapped only while paging is on; a guest entry that names a frame in it ends the run
    // as an access outside guest memory.
    static constexpr uint32_t area_base = 0xF0000000u, area_size = 1025u * 4096u;

    StrictPaging();
    ~StrictPaging() override;
    StrictPaging(const StrictPaging &) = delete;
    StrictPaging &operator=(const StrictPaging &) = delete;

    // Maps the area into the engine and takes over CR0, CR2, CR3 and CR4 of `m`.
    void attach(Machine &m);

    // A page fault the engine raised: true when it was the shadow's and is answered (the
    // instruction runs again); false when it is the guest's, with `irq.error_code` the code
    // the guest's tables give. Not a page fault, or injected: false, unchanged.
    bool answer(Machine &m, Interrupt &irq);
    // INVLPG, MOV to and from CR0, CR2 and CR3, carried out (EIP is left to the caller);
    // false when it faults #GP(0) instead. An INVLPG the engine may run itself
    // (insn.engine_may_run) leaves the engine's TLB to it.
    bool execute(Machine &m, const SystemInstruction &insn);
    // The guest's task switch, if the engine made one since the last look.
    void notice_task_switch(Machine &m);
    // The frame the processor uses for `vaddr` now: the record's, else the guest's tables.
    std::optional<uint32_t> translate(Machine &m, uint32_t vaddr);

    uint32_t read(int id) override;
    void write(int id, uint32_t value) override;

    const StrictTlb &record() const { return tlb_; }
    uint64_t answered() const { return answered_; } // shadow faults answered

  private:
    bool paging() const { return (engine_cr0() & PagingControls::cr0_pg) != 0; }
    PagingControls controls() const;
    uint32_t engine_cr0() const;
    void set_engine(int id, uint32_t value);
    // The guest's CR0 or CR4 became `after`: the record drops what the change undoes.
    void controls_changed(const PagingControls &before);
    void install(Machine &m, uint32_t vaddr, uint32_t frame, bool writable, bool user);
    void clear_page(uint32_t vaddr);
    void clear_all();
    void flush(Machine &m);
    void map_area(bool mapped);
    uint32_t linear_address(Machine &m, const SystemInstruction &insn);

    Machine *m_ = nullptr;
    uint8_t *area_ = nullptr;
    bool area_mapped_ = false;
    StrictTlb tlb_;
    uint32_t guest_cr3_ = 0;
    // The guest's CR2: the engine's is also written by the shadow's faults (and a host write
    // of the engine's CR2 loads its CR3 too, EngineQuirks.AHostWriteOfCr2LoadsCr3).
    uint32_t guest_cr2_ = 0;
    bool guest_wp_ = false;
    std::vector<uint32_t> tables_; // directory slots with a shadow table in use
    csh decoder_ = 0;              // with operand details, for INVLPG's address
    uint64_t answered_ = 0;
};

} // namespace hvsim
