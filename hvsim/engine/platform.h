// The platform interface: what differs between a Multiboot host boot and a guest boot
// under the hypervisor, called by the Machine at fixed points.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hvsim/engine/interrupt.h"
#include "hvsim/engine/run_end.h"
#include "hvsim/protocol/run_records.h"

namespace hvsim {

class Machine;

// Boot-specific behaviour. The Machine calls these; every default is the plain behaviour.
class Platform {
  public:
    virtual ~Platform() = default;
    virtual std::string_view name() const = 0;

    // Before anything is copied: make guest RAM reachable (the host boot maps all of it at
    // Unicorn address 0; the hypervisor builds its own address space).
    virtual void map_memory(Machine &m) = 0;
    // Physical ranges [begin, end) the program's segments must not overlap (the loader's own
    // data). Checked by boot(), which throws InputError.
    virtual std::vector<std::pair<uint64_t, uint64_t>> reserved_ranges(Machine &) { return {}; }
    // After the segments are in RAM and the Machine's own hooks are added, before the first
    // run: add the platform's hooks here (translated code does not see later hooks).
    virtual void install_hooks(Machine &) {}
    // Registers and memory at entry (Multiboot record, guest-boot registers, ...).
    virtual void enter(Machine &m) = 0;

    // Every exception, INT n and invalid opcode (as vector 6). Return true when handled:
    // the machine continues at whatever EIP/ESP the handler left. Return false to end the
    // run as an unhandled fault. The
    // Machine has already reset Unicorn's exception nesting state.
    virtual bool on_interrupt(Machine &m, const Interrupt &irq) = 0;
    // An access outside every mapped Unicorn region (type is a uc_mem_type). Return true
    // when the access can be retried (the hook mapped something). Never deliver a guest
    // fault from here: EIP and EFLAGS are stale.
    virtual bool on_unmapped(Machine &, int /*type*/, uint64_t /*addr*/, int /*size*/) {
        return false;
    }
    // Every IN/OUT before it is recorded. For IN, `value` is what the guest reads (the
    // Machine preset it to all ones: nobody answers). Return false to suppress it (the
    // platform then ends the run or arranges a fault itself).
    virtual bool on_port(Machine &, PortAccess &) { return true; }
    // HLT. Return true to resume after it (e.g. an interrupt was made pending).
    virtual bool on_halt(Machine &) { return false; }
    // A jump to itself about to run, from a block start. Return true when time ran on to an
    // interrupt that was delivered (the processor is not dead: IF is set and a source can
    // still fire), false when nothing can wake it and the run ends as a spin.
    virtual bool on_spin(Machine &) { return false; }
    // A simulator call, after the machine answered it (EAX holds the answer: unchanged for
    // operations 2 and 8, 0 for the others). The engine never executes the marker itself, so
    // this is where a platform sees the call's registers or gives another answer.
    virtual void on_simulator_call(Machine &, const SimOp &) {}
    // IN and OUT (INS and OUTS too where checks_string_io()) at CPL > IOPL, before they run, with
    // EIP at the instruction: false raises #GP(0) there. Only consulted when
    // checks_io_permission().
    virtual bool checks_io_permission() const { return false; }
    // INS and OUTS checked as IN and OUT are (a platform that checks them itself on the
    // port access says false).
    virtual bool checks_string_io() const { return false; }
    virtual bool io_permitted(Machine &, uint16_t /*port*/, unsigned /*size*/) { return true; }
    // RDMSR, WRMSR, RDTSC, RDTSCP and MOV to CR4, when emulates_system_instructions():
    // the machine stops before each (found when its block is first seen), raises #GP(0)
    // where the privilege rules refuse it (RDMSR, WRMSR and MOV to CR4 above CPL 0; RDTSC
    // and RDTSCP above CPL 0 with CR4.TSD), and otherwise hands it here with EIP at it. The
    // platform carries it out, registers and EIP past it, or raises a fault itself.
    virtual bool emulates_system_instructions() const { return false; }
    // INVLPG and MOV to and from CR0, CR2 and CR3 handed to on_system_instruction too.
    virtual bool emulates_paging_instructions() const { return false; }
    virtual void on_system_instruction(Machine &, const SystemInstruction &) {}
    // The platform's time: the instruction clock (Machine::now()) at which something of
    // its own is next due, nullopt when nothing is. The machine runs the engine up to that
    // time without looking at the platform, then calls on_deadline at a block start (an
    // instruction boundary) and asks again. It also asks again after every port access,
    // interrupt, HLT and simulator call, and after Machine::deadline_changed().
    virtual std::optional<uint64_t> next_deadline(Machine &) { return std::nullopt; }
    virtual void on_deadline(Machine &) {}
    // Before every start of the engine, outside any hook (the engine's state is whole
    // there): a platform with several processors switches between them here.
    virtual void before_run(Machine &) {}
    // At a block start after the interrupt line may have changed: a device raised it
    // (Machine::interrupt_line_changed()) or IF may have (STI, POPF, IRET, a delivery, the
    // host's EFLAGS writes, a new start of the engine). A platform with an interrupt
    // controller delivers its request here.
    virtual void on_interrupt_line(Machine &) {}
    // At the start of every translated block, before it runs, only when counts_blocks():
    // a platform whose own clock is the number of blocks.
    virtual bool counts_blocks() const { return false; }
    virtual void on_block(Machine &, uint32_t /*address*/) {}
    // Where a halt or a spin ended the run: "0x00101234 (panic+0x4f)" and `note` after it
    // by default; a platform that knows whose code ran may say so.
    virtual std::string place(Machine &m, uint32_t address, std::string_view note);
    // Virtual -> physical for the inspection helpers; nullopt when not mapped. The default
    // is the identity (no paging of the guest's own).
    virtual std::optional<uint32_t> translate(Machine &, uint32_t vaddr) { return vaddr; }
    // The same as the processor translates it now, which is how a debugger reads a real
    // machine; a simulator call's text is read this way. A shadow-paging hypervisor has
    // there only the pages the guest has touched since they were last dropped.
    virtual std::optional<uint32_t> translate_in_force(Machine &m, uint32_t vaddr) {
        return translate(m, vaddr);
    }
    // "symbol+0x4f" for an address the program's own symbols do not name (the reference
    // PC names a guest's addresses by the module that is the image); "" for none.
    virtual std::string describe_other(uint32_t /*address*/) const { return {}; }
    // The run ended: last chance to add to the result (exit status, diagnostics).
    virtual void on_end(Machine &, Result &) {}
};

} // namespace hvsim
