// The judge: the one verdict of a run that ran the image, on every road. The built-in
// hypervisor (hvsim IMAGE), a hypervisor kernel on the reference PC (hvsim --host) and the
// runner on QEMU (through `hvsim verdict`) all hand it the same four things: the image, how
// the run ended, the status the guest's own hv_exit received and the log. It words the final
// line and says whether the run passed.
//
// The lines it gives:
//   guest exited with status 1 (pass)                  hv_exit(1) and the image's passing log
//   guest exited with status S (fail: MEANING)         hv_exit(S), S != 1
//   guest exited with status 1 (fail: unearned_pass: DETAIL)  hv_exit(1) without that log
//   guest did not exit (fail: REASON: DETAIL)          every other ending; when the log holds
//                                                      a line of this form naming one of the
//                                                      machine's endings (a hypervisor's own
//                                                      diagnosis), the last such line
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hvsim/engine/elf_image.h"

namespace hvsim {

struct Result;

// What one kind of image needs for a pass, and what its statuses mean. An image is of the
// first kind whose symbol it defines.
struct ImageRules {
    std::string_view name;                    // "pagepoke"
    std::string_view symbol;                  // a symbol only this kind of image defines
    std::span<const char *const> passing_log; // the lines of a passing run, in order
    uint64_t least_memory = 0;                // guest memory the image needs (0: any)
    // What a status handed to hv_exit means; nullptr for one the image never hands over.
    const char *(*meaning)(int32_t status) = nullptr;
    // An image whose passing run is not one fixed list of lines gives its own rule instead
    // of passing_log: nullopt when `log` holds a passing run, else what it lacks (the DETAIL
    // of the unearned pass).
    std::optional<std::string> (*lacks)(std::span<const std::string> log) = nullptr;
};

// The rules for `image`; nullptr for an image of no kind the judge knows (its status 1
// passes with any log).
const ImageRules *image_rules(const ElfImage &image);

// How a run ended, in the words every road shares.
struct RunEnding {
    std::string reason; // "guest_exit", or one word of the machine's or the road's endings
    std::string detail;
    std::optional<int32_t> exit_status; // what the guest's own hv_exit received
    std::span<const std::string> log;
};

struct Verdict {
    std::string line; // the final line, unescaped (a log line it quotes may hold any byte)
    bool pass = false;
    std::string reason; // "guest_exit", "unearned_pass" or the ending's reason word
    int exit_code() const { return pass ? 0 : 1; }
};

Verdict judge(const ImageRules *rules, const RunEnding &ending);

// A Result as the judge reads it.
RunEnding ending_of(const Result &r);

// True for a line that begins as a verdict does ("guest exited", "guest did not exit"). The
// log prints such a line after log_prefix, so that only the final line reads as a verdict.
bool verdict_shaped(std::string_view line);
inline constexpr std::string_view log_prefix = "log: ";

// True when the log holds a hypervisor's own diagnosis of the guest, a line of the form
// "guest did not exit (fail: REASON: DETAIL)" whose REASON is one of the machine's endings
// (spin, halt, triple_fault, instruction_budget, time_budget, unhandled_fault,
// internal_error).
bool holds_diagnosis(std::span<const std::string> log);

// A reason word as the verdict line carries it: lower-case letters, digits and '_'.
bool reason_word(std::string_view word);

// The program's verdict command: `hvsim verdict IMAGE --result FILE [--json OUT]` reads a
// result JSON (reason, detail, exit_status, log), prints the verdict line and exits 0 for a
// pass, 1 otherwise, 2 for bad input. `args` are the arguments after "verdict".
int verdict_main(const std::vector<std::string> &args);

} // namespace hvsim
