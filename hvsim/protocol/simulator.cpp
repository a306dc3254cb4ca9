// The simulator's operations as the machine answers them.
#include "hvsim/protocol/simulator.h"

#include <fmt/format.h>

namespace hvsim {

namespace {

std::optional<std::string> read_operand_text(Machine &m, const SimOp &op, const char *what) {
    std::string why;
    // The read stops at Machine::text_limit, and `why` carries the cause of a failure into the
    // diagnostic.
    auto t = m.read_text(op.ecx, Machine::text_limit, &why);
    if (!t)
        m.diagnostic(fmt::format("simulator operation {} at {}: {} at 0x{:08x} {}", op.op,
                                 m.describe(op.eip), what, op.ecx, why));
    return t;
}

} // namespace

void simulator_call(Machine &m, SimOp &op) {
    if (op.op > last_sim_operation) {
        m.diagnostic(
            fmt::format("unknown simulator operation {} at {}", op.op, m.describe(op.eip)));
        m.set_reg(UC_X86_REG_EAX, 0);
        return;
    }
    // An operation without an enumerator, such as 5, is still a valid value of the enum because
    // its underlying type is fixed; it matches no case and reaches the EAX answer below.
    switch (SimOperation(op.op)) {
    case SimOperation::log_text:
        op.text = read_operand_text(m, op, "log text");
        if (op.text)
            m.log_line(*op.text);
        return;
    case SimOperation::kernel_name:
        // Zero is tested before the read, so a kernel that reports no name causes no diagnostic.
        op.text = op.ecx == 0 ? std::nullopt : read_operand_text(m, op, "kernel name");
        return;
    }
    m.set_reg(UC_X86_REG_EAX, 0);
}

} // namespace hvsim
