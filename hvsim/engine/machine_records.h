// MachineRecords: what a run records as it goes (the log, the kernel's name, the port trace,
// the simulator operations and the machine's diagnostics), each within the record bounds of
// the machine's Config, the rest counted; a Result holds them whole (run_records.h).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "hvsim/engine/bounded_record.h"
#include "hvsim/engine/config.h"
#include "hvsim/engine/run_records.h"

namespace hvsim {

class MachineRecords {
  public:
    explicit MachineRecords(const Config &config)
        : log_(config.record_limit, config.record_bytes),
          ports_(config.record_limit, config.record_bytes),
          sim_ops_(config.record_limit, config.record_bytes),
          diagnostics_(config.record_limit, config.record_bytes) {}

    // Every log text as it happens, also those past the record's bounds. Must not throw.
    void set_log_sink(std::function<void(const std::string &)> sink) {
        log_sink_ = std::move(sink);
    }
    void log_line(std::string text);
    void set_kernel_name(std::optional<std::string> name) { kernel_name_ = std::move(name); }
    void diagnostic(std::string text); // up to the bounds, then one closing note
    void port(const PortAccess &a);
    void sim_op(SimOp op); // recorded with its text, which counts against the bytes
    size_t port_count() const { return ports_.size(); }
    size_t sim_op_count() const { return sim_ops_.size(); }
    RunRecords records() const; // the records as the result holds them

  private:
    // Adds `item` to `list`; the first entry refused gets a diagnostic naming `what`.
    // The stored entry, or nullptr.
    template <typename T> T *record(BoundedRecord<T> &list, T item, const char *what);

    BoundedRecord<std::string> log_;
    std::optional<std::optional<std::string>> kernel_name_; // as Result::kernel_name
    BoundedRecord<PortAccess> ports_;
    BoundedRecord<SimOp> sim_ops_;
    BoundedRecord<std::string> diagnostics_;
    bool closing_note_ = false; // diagnostics were refused
    std::function<void(const std::string &)> log_sink_;
};

} // namespace hvsim
