// The guest protocol's numbers as the C++ compiler reads them from the headers, one
// "NAME VALUE" line each, and the three tables' rows: what the Python tools' own reading of
// the same headers (scripts/pagepoke_tools/protocol.py) must agree with.
#include <cstdio>

#include "hv/hv.h"
#include "hv/hv_bugs.h"
#include "hv/hv_table.h"
#include "payload/status.h"
#include "sim/sim.h"

int main() {
    const struct {
        const char *name;
        long long value;
    } constants[] = {
        {"SIM_CALL_BASE", SIM_CALL_BASE},
        {"SIM_OP_LOG_LINE", SIM_OP_LOG_LINE},
        {"SIM_OP_KERNEL_NAME", SIM_OP_KERNEL_NAME},
        {"SIM_CALL_OPERATIONS", SIM_CALL_OPERATIONS},
        {"SIM_TEXT_LIMIT", SIM_TEXT_LIMIT},
        {"HV_GUEST_MAGIC", HV_GUEST_MAGIC},
        {"HV_TRAP_VECTOR", HV_TRAP_VECTOR},
        {"HV_OP_EXIT", HV_OP_EXIT},
        {"HV_OP_IRET", HV_OP_IRET},
        {"HV_OP_SET_IDT_ENTRY", HV_OP_SET_IDT_ENTRY},
        {"HV_OP_SET_PAGE_DIRECTORY", HV_OP_SET_PAGE_DIRECTORY},
        {"HV_OP_INVALIDATE_PAGE", HV_OP_INVALIDATE_PAGE},
    };
    for (const auto &c : constants)
        std::printf("constant %s %lld\n", c.name, c.value);
    for (const hv_op_info &op : hv_ops)
        std::printf("hypercall %u %s\n", op.op, op.name);
    for (const hv_bug_text &bug : hv_bug_texts)
        std::printf("bug %s\n", bug.name);
    for (const pagepoke_status_info &s : pagepoke_statuses)
        std::printf("status %d %s|%s\n", s.status, s.name, s.meaning);
    return 0;
}
