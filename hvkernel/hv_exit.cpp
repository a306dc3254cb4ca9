// hv_exit(status): the run ends with the guest's status.
#include "hypercall.h"
#include "verdict.h"

void hvk_op_exit(hvk_call &c) {
    hvk_end_exit(int32_t(c.a[0]));
}
