// The wires between the local APICs: an ICR's message and an IO-APIC's redirection reach
// the APICs their destination names, as QEMU's APIC bus carries them. Physical
// destinations name an APIC ID (0xFF all of them), logical ones match each APIC's LDR under
// its DFR's model; the ICR's shorthands are self, all including self and all excluding
// self. A lowest-priority message goes to the first APIC it names (QEMU's choice too).
// INIT and STARTUP are left at the destination for the machine that starts processors
// (LocalApic::take_init, take_startup); an INIT that deasserts its level is a no-op, as
// on every processor since the Pentium 4.
#pragma once

#include <span>

#include "hvsim/pc/io_apic.h"
#include "hvsim/pc/local_apic.h"

namespace hvsim {

// The message `from` (an index into `apics`) sent through its ICR.
void send_ipi(std::span<LocalApic> apics, unsigned from, const LocalApic::Icr &message);
// An IO-APIC's message: fixed and NMI to each APIC named; ExtINT delivers nothing.
void route_io_apic(std::span<LocalApic> apics, const IoApic::Message &message);

} // namespace hvsim
