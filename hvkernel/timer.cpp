// The timer (timer.h).
#include "timer.h"

#include "deliver.h"
#include "verdict.h"
#include "x86/pc_ports.h"
#include "x86/x86.h"

namespace {

// Programs the PIT to tick at 100 Hz and passes ticks to the guest: the interrupt handler
// acknowledges the line, counts a tick and delivers it only if the guest's interrupt flag is set.
constexpr uint32_t pit_hz = PIT_HZ, tick_hz = 100;
constexpr uint32_t timer_line = 0;
static_assert(HV_TIMER_VECTOR == X86_IRQ_BASE + timer_line, "the timer's line raises the tick");

} // namespace

void hvk_timer_init(void) {
    interrupt_setup(); // IRQ 0-7 at X86_IRQ_BASE, 8-15 at X86_IRQ_SLAVE_BASE
    x86_out8(PIC_MASTER_DATA, 0xFF & ~(1u << timer_line)); // only the timer's line
    x86_out8(PIC_SLAVE_DATA, 0xFF);
    // At the PIT's 1193182 Hz this is 11931 (0x2E9B), sent as 0x9B, then 0x2E.
    const uint32_t divisor = pit_hz / tick_hz;
    x86_out8(PIT_CONTROL, 0x34); // channel 0, both bytes, rate generator
    x86_out8(PIT_CHANNEL0, divisor & 0xFF);
    x86_out8(PIT_CHANNEL0, divisor >> 8);
}

void hvk_deliver_tick(hvk_frame *f) {
    hv_event e;
    e.vector = HV_TIMER_VECTOR;
    deliver(f, e, false);
}

void hvk_timer_interrupt(hvk_frame *f) {
    const uint32_t line = f->vector - X86_IRQ_BASE;
    // Acknowledged before the test, so other lines are too.
    pic_ack(line);
    if (line != timer_line)
        return;
    ++hvk_figures.ticks;
    if (f->eflags & X86_EFLAGS_IF)
        hvk_deliver_tick(f);
}
