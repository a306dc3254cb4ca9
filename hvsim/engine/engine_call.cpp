// The machine's one way to read an engine call's result: a failed call is the machine's own
// fault, never the guest's, so the run ends as an internal error that names the call.
#include <fmt/format.h>

#include "hvsim/engine/machine.h"

namespace hvsim {

bool Machine::engine_ok(uc_err err, const char *call) noexcept {
    if (err == UC_ERR_OK)
        return true;
    try {
        fail(fmt::format("{}: {}", call, uc_strerror(err)).c_str());
    } catch (...) {
        fail(call); // no host memory for the text: the call's name alone
    }
    return false;
}

} // namespace hvsim
