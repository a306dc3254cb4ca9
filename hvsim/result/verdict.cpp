// The judge (hvsim/result/verdict.h) and its table of image kinds.
#include "hvsim/result/verdict.h"

#include <fmt/format.h>

#include <cstdio>

#include "hvsim/engine/machine.h"
#include "kernel/payload/status.h"
#include "suite/status.h"

namespace hvsim {

namespace {

const char *pagepoke_meaning(int32_t status) {
    const pagepoke_status_info *info = pagepoke_status_lookup(status);
    return info ? info->meaning : nullptr;
}

const char *suite_meaning(int32_t status) {
    const suite_status_info *info = suite_status_lookup(status);
    return info ? info->meaning : nullptr;
}

// The suite's passing run: its first line, the plan "1..N", "ok 1 - " to "ok N - " in order,
// no "not ok" line anywhere, and the summary "suite: N of N checks passed" after the last.
std::optional<std::string> suite_lacks(std::span<const std::string> log) {
    for (const std::string &line : log)
        if (line.starts_with("not ok "))
            return fmt::format("the log holds the failed check \"{}\"", line);
    size_t at = 0;
    auto find = [&](auto &&fits) {
        while (at < log.size() && !fits(log[at]))
            ++at;
        return at < log.size() ? at++ : log.size();
    };
    if (find([](const std::string &l) { return l == SUITE_FIRST_LINE; }) == log.size())
        return fmt::format("the log lacks the suite's first line \"{}\"", SUITE_FIRST_LINE);
    unsigned long checks = 0;
    const size_t plan = find([&](const std::string &l) {
        return l.starts_with("1..") && std::sscanf(l.c_str(), "1..%lu", &checks) == 1 &&
               l == fmt::format("1..{}", checks) && checks > 0;
    });
    if (plan == log.size())
        return "the log lacks the plan line \"1..N\" after the suite's first line";
    for (unsigned long n = 1; n <= checks; ++n) {
        const std::string open = fmt::format("ok {} - ", n);
        if (find([&](const std::string &l) { return l.starts_with(open); }) == log.size())
            return fmt::format("the log lacks check {} of {} (\"{}...\")", n, checks, open);
    }
    const std::string summary = fmt::format("suite: {} of {} checks passed", checks, checks);
    if (find([&](const std::string &l) { return l == summary; }) == log.size())
        return fmt::format("the log lacks the summary line \"{}\"", summary);
    return std::nullopt;
}

// One row per kind of image; the first row whose symbol the image defines applies.
const ImageRules image_kinds[] = {
    {"pagepoke", "pagepoke_write_test", pagepoke_passing_log, pagepoke_least_memory,
     pagepoke_meaning},
    {"pagepoke-suite", SUITE_IMAGE_SYMBOL, {}, suite_least_memory, suite_meaning, suite_lacks},
};

constexpr std::string_view exited = "guest exited", not_exited = "guest did not exit";
constexpr std::string_view diagnosis_open = "guest did not exit (fail: ";

// The endings a hypervisor may name in its own diagnosis: the machine's, but for an exit.
bool diagnosable(std::string_view word) {
    for (EndReason r :
         {EndReason::spin, EndReason::halt, EndReason::triple_fault, EndReason::instruction_budget,
          EndReason::time_budget, EndReason::unhandled_fault, EndReason::internal_error})
        if (word == to_string(r))
            return true;
    return false;
}

// A hypervisor's own diagnosis: "guest did not exit (fail: REASON: DETAIL)" or
// "guest did not exit (fail: REASON)", REASON one of the machine's endings; its reason word,
// or nullopt for any other line.
std::optional<std::string> diagnosis_reason(std::string_view line) {
    if (!line.starts_with(diagnosis_open) || !line.ends_with(')'))
        return std::nullopt;
    std::string_view rest = line.substr(diagnosis_open.size());
    rest.remove_suffix(1);
    const size_t colon = rest.find(':');
    const std::string_view word = rest.substr(0, colon);
    if (!diagnosable(word) ||
        (colon != std::string_view::npos && !rest.substr(colon).starts_with(": ")))
        return std::nullopt;
    return std::string(word);
}

// The first line of `passing` that `log` does not hold in order after the ones before it:
// its index, or nullopt when the log holds them all.
std::optional<size_t> first_missing(std::span<const char *const> passing,
                                    std::span<const std::string> log) {
    size_t at = 0;
    for (size_t i = 0; i < passing.size(); ++i) {
        while (at < log.size() && log[at] != passing[i])
            ++at;
        if (at == log.size())
            return i;
        ++at;
    }
    return std::nullopt;
}

// What the log lacks of the image's passing run, or nullopt when it holds it.
std::optional<std::string> passing_run_lacks(const ImageRules &rules,
                                             std::span<const std::string> log) {
    if (rules.lacks)
        return rules.lacks(log);
    const auto missing = first_missing(rules.passing_log, log);
    if (!missing)
        return std::nullopt;
    const size_t i = *missing;
    if (i == 0)
        return fmt::format("the log lacks the passing run's first line \"{}\"",
                           rules.passing_log[0]);
    return fmt::format("the log lacks the passing run's line {} \"{}\" after \"{}\"", i + 1,
                       rules.passing_log[i], rules.passing_log[i - 1]);
}

} // namespace

const ImageRules *image_rules(const ElfImage &image) {
    for (const ImageRules &kind : image_kinds)
        if (image.symbol(kind.symbol))
            return &kind;
    return nullptr;
}

bool reason_word(std::string_view word) {
    if (word.empty())
        return false;
    for (char c : word)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    return true;
}

bool holds_diagnosis(std::span<const std::string> log) {
    for (const std::string &line : log)
        if (diagnosis_reason(line))
            return true;
    return false;
}

bool verdict_shaped(std::string_view line) {
    return line.starts_with(exited) || line.starts_with(not_exited);
}

Verdict judge(const ImageRules *rules, const RunEnding &ending) {
    if (ending.reason == "guest_exit" && ending.exit_status) {
        const int32_t s = *ending.exit_status;
        if (s == 1) {
            const auto lacks = rules ? passing_run_lacks(*rules, ending.log) : std::nullopt;
            if (!lacks)
                return {"guest exited with status 1 (pass)", true, "guest_exit"};
            return {"guest exited with status 1 (fail: unearned_pass: " + *lacks + ")", false,
                    "unearned_pass"};
        }
        // An image the judge does not know is read as the paging test, as it always was.
        const char *meaning = rules ? rules->meaning(s) : pagepoke_meaning(s);
        if (!meaning)
            meaning = rules ? "not a status of this image" : "not a status of the paging test";
        return {fmt::format("guest exited with status {} (fail: {})", s, meaning), false,
                "guest_exit"};
    }
    // A hypervisor that diagnosed the guest itself said so in the log: its last word stands.
    for (size_t i = ending.log.size(); i-- > 0;)
        if (auto reason = diagnosis_reason(ending.log[i]))
            return {ending.log[i], false, *reason};
    std::string line = fmt::format("guest did not exit (fail: {}", ending.reason);
    if (!ending.detail.empty())
        line += ": " + ending.detail;
    return {line + ")", false, ending.reason};
}

RunEnding ending_of(const Result &r) {
    RunEnding e;
    e.reason = std::string(to_string(r.reason));
    e.detail = r.detail;
    if (r.reason == EndReason::guest_exit)
        e.exit_status = r.exit_status;
    e.log = r.log;
    return e;
}

} // namespace hvsim
