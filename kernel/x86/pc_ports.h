// The PC's I/O ports the kernels program and the reference PC answers: the two 8259A
// interrupt controllers, the 8254's channel 0 and control word, and QEMU's isa-debug-exit
// device. Plain numbers, so that assembly includes it too.
#pragma once

#define PIC_MASTER_COMMAND 0x20
#define PIC_MASTER_DATA 0x21 // the interrupt mask after initialisation
#define PIC_SLAVE_COMMAND 0xA0
#define PIC_SLAVE_DATA 0xA1

#define PIT_CHANNEL0 0x40
#define PIT_CONTROL 0x43
#define PIT_HZ 1193182 // the 8254's input clock

// A write of any width ends QEMU, whose process exits with (value << 1) | 1.
#define QEMU_DEBUG_EXIT 0xF4
