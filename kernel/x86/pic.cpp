// The two cascaded 8259A interrupt controllers: master at 0x20/0x21, slave at 0xA0/0xA1 on
// the master's line 2.
#include "x86/pc_ports.h"
#include "x86/x86.h"

namespace {

constexpr uint32_t master_command = PIC_MASTER_COMMAND, master_data = PIC_MASTER_DATA;
constexpr uint32_t slave_command = PIC_SLAVE_COMMAND, slave_data = PIC_SLAVE_DATA;

constexpr uint32_t icw1_cascaded_icw4 = 0x11; // edge triggered, cascaded, ICW4 follows
constexpr uint32_t icw3_master_slave_on_2 = 0x04;
constexpr uint32_t icw3_slave_identity_2 = 0x02;
constexpr uint32_t icw4_8086 = 0x01; // 8086 mode, normal end of interrupt
constexpr uint32_t eoi_any = 0x20;
constexpr uint32_t eoi_specific = 0x60;
constexpr uint32_t cascade_line = 2;

} // namespace

extern "C" {

void interrupt_setup(void) {
    pic_init(X86_IRQ_BASE, X86_IRQ_SLAVE_BASE);
}

// Twelve writes back to back, with no delay between them.
void pic_init(uint32_t master_base, uint32_t slave_base) {
    x86_out8(master_command, icw1_cascaded_icw4);
    x86_out8(master_data, master_base);
    x86_out8(master_data, icw3_master_slave_on_2);
    x86_out8(master_data, icw4_8086);
    x86_out8(slave_command, icw1_cascaded_icw4);
    x86_out8(slave_data, slave_base);
    x86_out8(slave_data, icw3_slave_identity_2);
    x86_out8(slave_data, icw4_8086);
    x86_out8(master_command, eoi_any);
    x86_out8(slave_command, eoi_any);
    x86_out8(slave_data, 0x00); // every line enabled
    x86_out8(master_data, 0x00);
}

void pic_ack(uint32_t line) {
    const uint8_t l = static_cast<uint8_t>(line);
    if (l < 8) {
        x86_out8(master_command, eoi_specific + l);
    } else if (l < 16) {
        x86_out8(slave_command, eoi_specific + (l - 8u));
        x86_out8(master_command, eoi_specific + cascade_line);
    }
}

void pic_ack_any_master(void) {
    x86_out8(master_command, eoi_any);
}

// The master gets a specific end of interrupt for the cascade line, not a non-specific one.
void pic_ack_any_slave(void) {
    x86_out8(slave_command, eoi_any);
    x86_out8(master_command, eoi_specific + cascade_line);
}

} // extern "C"
