// Unicorn never delivers exceptions itself, so it never clears its record of the
// exception in flight: after one fault the next is reported as a double fault and a third
// silently ends the run. It also keeps a fault's error code only inside the CPU state. Both
// live at fixed offsets of the context blob (uc_context_save), found once per process from
// the debug register DR0 and checked against a known fault before any machine runs.
#pragma once

#include <unicorn/unicorn.h>

#include <cstddef>
#include <cstdint>

namespace hvsim {

struct ExceptionBlobLayout {
    size_t error_code = 0;    // int, 16 bytes before dr[0]
    size_t is_software = 0;   // int, 12 bytes before dr[0]: INT n / INT3 / INTO
    size_t old_exception = 0; // int, 96 bytes after dr[0]: the exception in flight, or -1
};

// The layout, measured and verified on first use; throws std::runtime_error when this
// Unicorn does not match it.
const ExceptionBlobLayout &exception_blob_layout();

class ExceptionState {
  public:
    explicit ExceptionState(uc_engine *uc);
    ~ExceptionState();
    ExceptionState(const ExceptionState &) = delete;
    ExceptionState &operator=(const ExceptionState &) = delete;

    // Marks no exception in flight. Valid inside and outside hooks.
    void reset();
    // Inside the interrupt hook: what the exception being reported carries, read while
    // marking no exception in flight, with one save and one restore of the CPU state.
    struct Pending {
        bool software = false;
        uint32_t error_code = 0;
    };
    Pending take();
    // The exception being reported now (valid inside the interrupt hook).
    uint32_t error_code();
    bool is_software();
    // The raw nesting record: the vector in flight, or -1.
    int32_t in_flight();

  private:
    int32_t read_field(size_t offset);
    uc_engine *uc_;
    uc_context *context_ = nullptr;
};

} // namespace hvsim
