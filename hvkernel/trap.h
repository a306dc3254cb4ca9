// Trap entry: traps.S saves every trap from a guest context as a frame and calls hvk_trap
// (hvk.h), which hands it to the handler its vector names in one table. Each handler has a
// file of its own; the frame it leaves is the context that resumes.
#pragma once

#include "hvk.h"

// A page fault: filled from the guest's tables, or delivered to the guest (page_fault.cpp).
void hvk_page_fault(hvk_frame *f);
// A general protection fault: a software interrupt through a closed gate, MOV r32, CR2, a
// privileged instruction, or the fault itself (general_protection.cpp).
void hvk_general_protection(hvk_frame *f);
// Any other exception: to the guest's handler, or the run ends (trap.cpp).
void hvk_exception(hvk_frame *f);
// The hypercall at the frame's INT (hypercall.cpp).
void hvk_hypercall(hvk_frame *f);
