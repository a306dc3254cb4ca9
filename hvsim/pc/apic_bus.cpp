/*
 * Turns one interrupt message into calls on the local APICs it names, in span order. An ICR's
 * message has its targets picked by send_ipi and its mode decoded by deliver, while route_io_apic
 * does both for an IO-APIC's. Neither keeps any state, and a message that matches no APIC is
 * dropped without a report.
 */
#include "hvsim/pc/apic_bus.h"

namespace hvsim {
namespace {

enum Mode : unsigned { fixed = 0, lowest = 1, nmi = 4, init = 5, startup = 6 };

void deliver(LocalApic &to, unsigned mode, uint8_t vector, bool level) {
    switch (mode) {
    case fixed:
    case lowest:
        to.accept(vector, level);
        break;
    case nmi:
        to.accept_nmi();
        break;
    case init:
        to.accept_init();
        break;
    case startup:
        to.accept_startup(vector);
        break;
    default:
        break; // SMI and the reserved modes: not modelled
    }
}

} // namespace

void send_ipi(std::span<LocalApic> apics, unsigned from, const LocalApic::Icr &m) {
    if (m.mode == init && !m.assert && m.level_triggered)
        return; // INIT level deassert
    for (unsigned i = 0; i < apics.size(); ++i) {
        bool named = false;
        // The destination field counts for shorthand 0 alone; self is recognised by its position
        // in the span, not by its APIC ID.
        switch (m.shorthand) {
        case 0:
            named = apics[i].addressed_by(m.destination, m.logical);
            break;
        case 1:
            named = i == from;
            break;
        case 2:
            named = true;
            break;
        default:
            named = i != from;
            break;
        }
        if (!named)
            continue;
        deliver(apics[i], m.mode, m.vector, m.level_triggered);
        // One taker is enough: with shorthand 2 the APIC at index 0 gets the vector and the others
        // nothing.
        if (m.mode == lowest)
            return;
    }
}

void route_io_apic(std::span<LocalApic> apics, const IoApic::Message &m) {
    if (m.kind == IoApic::Message::extint)
        return;
    for (LocalApic &apic : apics) {
        if (!apic.addressed_by(m.destination, m.logical))
            continue;
        // ExtINT has already returned, so what is not fixed here is an NMI, which needs no vector.
        if (m.kind == IoApic::Message::fixed)
            apic.accept(m.vector, m.level);
        else
            apic.accept_nmi();
        if (m.lowest)
            return;
    }
}

} // namespace hvsim
