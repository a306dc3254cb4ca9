// What a run leaves: the records the Machine keeps within their bounds (log, ports,
// simulator operations, diagnostics) and the Result gathered from them and the machine's state.
#include <fmt/format.h>

#include "hvsim/engine/machine.h"

namespace hvsim {

namespace {

// The summary line is this prefix and the stop's detail.
std::string_view summary_prefix(EndReason reason) {
    // The default covers unhandled_fault, whose detail then stands alone as the summary. It covers
    // none too, but result() words that case itself and does not call here.
    switch (reason) {
    case EndReason::spin:
        return "machine spins at ";
    case EndReason::halt:
        return "machine halted at ";
    case EndReason::triple_fault:
        return "triple fault: ";
    case EndReason::guest_exit:
        return "guest exited: ";
    case EndReason::instruction_budget:
        return "instruction budget exhausted: ";
    case EndReason::time_budget:
        return "time budget exhausted: ";
    case EndReason::internal_error:
        return "internal error: ";
    case EndReason::debug_exit:
        return "debug exit: ";
    default:
        return "";
    }
}

} // namespace

// There is no default case: a value without a case of its own leaves the switch and reads
// "unknown".
std::string_view to_string(EndReason reason) {
    switch (reason) {
    case EndReason::none:
        return "none";
    case EndReason::spin:
        return "spin";
    case EndReason::halt:
        return "halt";
    case EndReason::triple_fault:
        return "triple_fault";
    case EndReason::guest_exit:
        return "guest_exit";
    case EndReason::instruction_budget:
        return "instruction_budget";
    case EndReason::time_budget:
        return "time_budget";
    case EndReason::unhandled_fault:
        return "unhandled_fault";
    case EndReason::internal_error:
        return "internal_error";
    case EndReason::debug_exit:
        return "debug_exit";
    }
    return "unknown";
}

template <typename T> T *MachineRecords::record(BoundedRecord<T> &list, T item, const char *what) {
    typename BoundedRecord<T>::Full full;
    // The item is moved into the list, so the caller's copy is spent whether it was kept or
    // refused; `full` tells which.
    T *kept = list.add(std::move(item), &full);
    if (full != BoundedRecord<T>::Full::no)
        diagnostic(list.refusal_note(full, what));
    return kept;
}

void MachineRecords::port(const PortAccess &a) {
    record(ports_, a, "port accesses");
}

void MachineRecords::sim_op(SimOp op) {
    record(sim_ops_, std::move(op), "simulator operations");
}

void MachineRecords::diagnostic(std::string text) {
    // Not done through record(): that reports a refusal by calling diagnostic(), so a full
    // diagnostics list would call itself without end.
    typename BoundedRecord<std::string>::Full full;
    diagnostics_.add(std::move(text), &full);
    // The closing note goes past the bounds: it is the one entry that says they were hit.
    if (full != BoundedRecord<std::string>::Full::no)
        closing_note_ = true;
}

void MachineRecords::log_line(std::string text) {
    // The sink comes first, because the text is moved away on the next step and because it must
    // also see lines the record refuses.
    if (log_sink_)
        log_sink_(text);
    record(log_, std::move(text), "log lines");
}

RunRecords MachineRecords::records() const {
    RunRecords r;
    r.log = log_.items();
    r.kernel_name = kernel_name_;
    r.ports = ports_.items();
    r.sim_ops = sim_ops_.items();
    r.diagnostics = diagnostics_.items();
    // The note is added to the copy, not to diagnostics_, so calling records() again does not pile
    // up notes.
    if (closing_note_)
        r.diagnostics.push_back("more diagnostics: the later ones are not kept");
    r.log_dropped = log_.dropped(), r.ports_dropped = ports_.dropped();
    r.sim_ops_dropped = sim_ops_.dropped();
    return r;
}

Result Machine::result() {
    // Once the run has ended, the first call fixes the Result and later calls return that copy, so
    // on_end runs once per ended run.
    if (final_)
        return *final_;
    Result r;
    r.reason = reason_;
    r.detail = detail_;
    // Assigns just the RunRecords base of the Result; the fields set above and below are
    // untouched.
    static_cast<RunRecords &>(r) = records_.records();
    r.registers = registers();
    r.screen = screen();
    r.instructions = instructions_;
    r.seconds = std::chrono::duration<double>(used_).count();
    r.spin_address = spin_address_;
    if (spin_address_)
        r.spin_symbol = image_.describe(*spin_address_);
    r.exit_status = exit_status_;
    // A machine that has not ended has no detail to show, so its summary gives the current EIP,
    // with its symbol when there is one.
    r.summary = reason_ == EndReason::none ? "stopped at " + describe(r.registers.eip)
                                           : std::string(summary_prefix(reason_)) + detail_;
    if (ended()) {
        // The platform may still change the Result here, before it is stored. final_ is not set
        // yet, so an on_end that called result() would come back to this point.
        if (platform_)
            platform_->on_end(*this, r);
        final_ = std::move(r);
        return *final_;
    }
    return r;
}

} // namespace hvsim
