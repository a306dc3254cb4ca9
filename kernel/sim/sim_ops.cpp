// One wrapper per simulator operation; each passes its arguments in order to sim_call.
#include "sim/sim.h"

namespace {

uint32_t word(const char *text) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(text));
}

} // namespace

extern "C" {

uint32_t sim_op0(void) {
    return sim_call(SIM_CALL_BASE + 0, 0, 0);
}
uint32_t sim_op1(void) {
    return sim_call(SIM_CALL_BASE + 1, 0, 0);
}
// The simulator has read the text before the call returns: it may live on the stack.
void sim_log_line(const char *text) {
    sim_call(SIM_CALL_BASE + 2, word(text), 0);
}
void sim_op3(void) {
    sim_call(SIM_CALL_BASE + 3, 0, 0);
}
void sim_op4(void) {
    sim_call(SIM_CALL_BASE + 4, 0, 0);
}
void sim_op5(uint32_t a, uint32_t b) {
    sim_call(SIM_CALL_BASE + 5, a, b);
}
void sim_op6(uint32_t a) {
    sim_call(SIM_CALL_BASE + 6, a, 0);
}
void sim_op7(uint32_t a, uint32_t b) {
    sim_call(SIM_CALL_BASE + 7, a, b);
}
void sim_report_kernel_name(const char *name) {
    sim_call(SIM_CALL_BASE + 8, word(name), 0);
}

} // extern "C"
