// Calls to the machine simulator: the marker instruction XCHG EBX,EBX with EBX holding
// 0x0B2F0000 + the operation, ECX and EDX the arguments, EAX the result (0 when no
// simulator answers).
#pragma once

#include "../constant.h"

#define SIM_CALL_BASE KERNEL_U32(0x0B2F0000)
#define SIM_OP_LOG_LINE (SIM_CALL_BASE + 2)    // ECX: the text of one simulation-log line
#define SIM_OP_KERNEL_NAME (SIM_CALL_BASE + 8) // ECX: the kernel's name
// EBX - SIM_CALL_BASE below this is a simulator call; any other EBX makes the marker a plain
// exchange. A text (ECX of operations 2 and 8) is read up to this many bytes, its zero
// included; a longer one is unterminated.
#define SIM_CALL_OPERATIONS 0x10000
#define SIM_TEXT_LIMIT 4096

#ifndef __ASSEMBLER__
#include <stdint.h>

extern "C" {

uint32_t sim_call(uint32_t op, uint32_t arg1, uint32_t arg2);

uint32_t sim_op0(void);
uint32_t sim_op1(void);
void sim_log_line(const char *text); // operation 2: one simulation-log line
void sim_op3(void);
void sim_op4(void);
void sim_op5(uint32_t a, uint32_t b);
void sim_op6(uint32_t a);
void sim_op7(uint32_t a, uint32_t b);
void sim_report_kernel_name(const char *name); // operation 8

} // extern "C"
#endif
