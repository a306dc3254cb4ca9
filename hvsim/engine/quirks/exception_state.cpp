/*
 * Finds where three exception fields sit inside a saved Unicorn context, then reads and clears
 * them on a running engine. The offsets come from a throwaway engine: measure() locates a marker
 * value in its context, and probe_hook confirms the derived places with two deliberate faults.
 * exception_blob_layout() keeps the outcome for the whole process, success or failure.
 * ExceptionState applies the offsets to its own engine through one context buffer, which is saved
 * afresh on each call, so nothing read earlier is reused.
 */
#include "hvsim/engine/quirks/exception_state.h"

#include <fmt/format.h>

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace hvsim {
namespace {

// Compared as eight bytes, so on a little-endian host a match also needs four zero bytes after the
// marker.
constexpr uint64_t dr0_marker = 0x5AFEC0DEull;
// The low three bits are zero, so the error code the processor forms from the selector equals the
// selector itself.
constexpr uint16_t probe_selector = 0x1238; // beyond an empty GDT: #GP(0x1238)

void check(uc_err err, const char *what) {
    if (err != UC_ERR_OK)
        throw std::runtime_error(
            fmt::format("exception layout probe: {}: {}", what, uc_strerror(err)));
}

// Copies the context as raw bytes, so the fields can be searched and read after the context is
// freed.
std::vector<uint8_t> save_blob(uc_engine *uc) {
    uc_context *ctx = nullptr;
    check(uc_context_alloc(uc, &ctx), "uc_context_alloc");
    check(uc_context_save(uc, ctx), "uc_context_save");
    std::vector<uint8_t> blob(uc_context_size(uc));
    std::memcpy(blob.data(), ctx, blob.size());
    uc_context_free(ctx);
    return blob;
}

// No bounds check here: the offset must leave four bytes in the blob, which measure() ensures
// before it builds a layout.
int32_t field(const std::vector<uint8_t> &blob, size_t offset) {
    int32_t v;
    std::memcpy(&v, blob.data() + offset, sizeof v);
    return v;
}

// Shared between measure() and the hook. Mismatches are gathered here and thrown by measure() once
// the engine has returned; hits tells the hook which of the two faults to expect.
struct Probe {
    ExceptionBlobLayout layout;
    std::vector<std::string> failures;
    int hits = 0;
};

// The probe's faults: the #GP of a bad selector load (error code known), then INT 0x30.
void probe_hook(uc_engine *uc, uint32_t intno, void *user) {
    auto *p = static_cast<Probe *>(user);
    std::vector<uint8_t> blob = save_blob(uc);
    const ExceptionBlobLayout &l = p->layout;
    if (p->hits == 0) {
        if (intno != 13 || field(blob, l.error_code) != probe_selector ||
            field(blob, l.old_exception) != 13 || field(blob, l.is_software) != 0)
            p->failures.push_back(
                fmt::format("#GP seen as vector {} error 0x{:x} in flight {} software {}", intno,
                            field(blob, l.error_code), field(blob, l.old_exception),
                            field(blob, l.is_software)));
        // Without clearing the record of the #GP in flight, INT 0x30 would arrive as a
        // double fault: the second half of the probe checks the reset too.
        uc_context *ctx = nullptr;
        uc_context_alloc(uc, &ctx);
        uc_context_save(uc, ctx);
        int32_t none = -1;
        std::memcpy(reinterpret_cast<uint8_t *>(ctx) + l.old_exception, &none, sizeof none);
        uc_context_restore(uc, ctx);
        uc_context_free(ctx);
        // Written after the restore, which would otherwise put back the old EIP. MOV AX takes four
        // bytes and MOV DS two, so 0x1000 + 6 = 0x1006.
        uint32_t eip = 0x1006; // past the faulting MOV DS, AX: on to INT 0x30
        uc_reg_write(uc, UC_X86_REG_EIP, &eip);
    } else {
        if (intno != 0x30 || field(blob, l.is_software) != 1)
            p->failures.push_back(fmt::format("INT 0x30 seen as vector {} software {}", intno,
                                              field(blob, l.is_software)));
        // Without the stop, execution would go on to the jump to itself, and the run has no time
        // or instruction limit.
        uc_emu_stop(uc);
    }
    ++p->hits;
}

ExceptionBlobLayout measure() {
    uc_engine *uc = nullptr;
    check(uc_open(UC_ARCH_X86, UC_MODE_32, &uc), "uc_open");
    // Closes the engine on every way out, including the throws below.
    struct Closer {
        uc_engine *uc;
        ~Closer() { uc_close(uc); }
    } closer{uc};

    uint64_t dr0 = dr0_marker;
    check(uc_reg_write(uc, UC_X86_REG_DR0, &dr0), "write DR0");
    std::vector<uint8_t> blob = save_blob(uc);
    std::vector<size_t> hits;
    for (size_t i = 0; i + 8 <= blob.size(); i += 4)
        if (std::memcmp(blob.data() + i, &dr0, 8) == 0)
            hits.push_back(i);
    // Exactly one match is required, since a second would leave the base ambiguous. The bounds
    // keep the lowest field, 16 bytes before DR0, from wrapping below zero, and the highest, four
    // bytes at +96, inside the blob.
    if (hits.size() != 1 || hits[0] < 16 || hits[0] + 100 > blob.size())
        throw std::runtime_error("exception layout probe: DR0 not found once in the context");
    dr0 = 0;
    check(uc_reg_write(uc, UC_X86_REG_DR0, &dr0), "clear DR0");

    Probe probe;
    // With DR0 found at 400, for example, the error code is at 384, the software flag at 388 and
    // the exception in flight at 496.
    probe.layout = {hits[0] - 16, hits[0] - 12, hits[0] + 96};
    // 0x1000: mov ax, 0x1238; mov ds, ax; int 0x30; jmp $
    const uint8_t code[] = {0x66, 0xB8, 0x38, 0x12, 0x8E, 0xD8, 0xCD, 0x30, 0xEB, 0xFE};
    check(uc_mem_map(uc, 0, 0x2000, UC_PROT_ALL), "uc_mem_map");
    check(uc_mem_write(uc, 0x1000, code, sizeof code), "uc_mem_write");
    uint32_t esp = 0x1F00;
    check(uc_reg_write(uc, UC_X86_REG_ESP, &esp), "write ESP");
    uc_hook hook;
    check(uc_hook_add(uc, &hook, UC_HOOK_INTR, reinterpret_cast<void *>(probe_hook), &probe, 1, 0),
          "uc_hook_add");
    uc_emu_start(uc, 0x1000, 0x2000, 0, 0);
    // A run that ends early or faults differently shows up here as a wrong count.
    if (probe.hits != 2)
        probe.failures.push_back(fmt::format("{} faults seen instead of 2", probe.hits));
    if (!probe.failures.empty())
        throw std::runtime_error("exception layout probe: " + probe.failures.front());
    return probe.layout;
}

} // namespace

const ExceptionBlobLayout &exception_blob_layout() {
    static std::once_flag once;
    static ExceptionBlobLayout layout;
    static std::string error;
    // The exception is caught inside the lambda so that the flag counts as done: later callers get
    // the same message instead of measuring again.
    std::call_once(once, [] {
        try {
            layout = measure();
        } catch (const std::exception &e) {
            error = e.what();
        }
    });
    if (!error.empty())
        throw std::runtime_error(error);
    return layout;
}

ExceptionState::ExceptionState(uc_engine *uc) : uc_(uc) {
    // Called for its throw: a layout mismatch surfaces at construction, before the context is
    // allocated.
    exception_blob_layout();
    check(uc_context_alloc(uc_, &context_), "uc_context_alloc");
}

ExceptionState::~ExceptionState() {
    uc_context_free(context_);
}

// Saves without restoring, so reading a field leaves the CPU state alone.
int32_t ExceptionState::read_field(size_t offset) {
    uc_context_save(uc_, context_);
    int32_t v;
    std::memcpy(&v, reinterpret_cast<uint8_t *>(context_) + offset, sizeof v);
    return v;
}

// The whole state is saved just before it is restored, so the only difference written back is the
// -1.
void ExceptionState::reset() {
    uc_context_save(uc_, context_);
    int32_t none = -1;
    std::memcpy(reinterpret_cast<uint8_t *>(context_) + exception_blob_layout().old_exception,
                &none, sizeof none);
    uc_context_restore(uc_, context_);
}

// Both values are copied out of the same save that is then patched and restored, so they belong to
// the exception whose record is being cleared.
ExceptionState::Pending ExceptionState::take() {
    const ExceptionBlobLayout &l = exception_blob_layout();
    uc_context_save(uc_, context_);
    auto *blob = reinterpret_cast<uint8_t *>(context_);
    int32_t software, error, none = -1;
    std::memcpy(&software, blob + l.is_software, sizeof software);
    std::memcpy(&error, blob + l.error_code, sizeof error);
    std::memcpy(blob + l.old_exception, &none, sizeof none);
    uc_context_restore(uc_, context_);
    return {software != 0, static_cast<uint32_t>(error)};
}

uint32_t ExceptionState::error_code() {
    return static_cast<uint32_t>(read_field(exception_blob_layout().error_code));
}

bool ExceptionState::is_software() {
    return read_field(exception_blob_layout().is_software) != 0;
}

// Stays signed so that -1 can be told from a vector.
int32_t ExceptionState::in_flight() {
    return read_field(exception_blob_layout().old_exception);
}

} // namespace hvsim
