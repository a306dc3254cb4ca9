/*
 * Turns a finished run into what people and tools read: console lines, a merged trace, TAP, JUnit
 * XML and a JSON object. print_result drives the work: console text goes out first and is flushed,
 * then come the JUnit and JSON files, and the first failure decides its return value. Text takes
 * one of two encodings on the way, escape_line for lines on a console and json_text for strings in
 * JSON. The result is only read here, so the same one can be printed and converted in either
 * order.
 */
#include "hvsim/result/report.h"

#include <fmt/format.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>

#include "hvsim/result/test_cases.h"
#include "hvsim/result/version.h"

namespace hvsim {

std::string escape_line(const std::string &text) {
    std::string out;
    // The loop variable is unsigned so that bytes from 0x80 up compare as large numbers; as signed
    // char they would be negative.
    for (unsigned char c : text) {
        switch (c) {
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\\':
            // Doubled, so that a backslash followed by n in the text stays distinct from an
            // escaped line feed.
            out += "\\\\";
            break;
        default:
            // A byte outside printable ASCII becomes two hex digits: 0x1B gives \x1b, so a
            // terminal sequence in guest text is shown and does not act.
            if (c < 0x20 || c >= 0x7F)
                out += fmt::format("\\x{:02x}", c);
            else
                out += static_cast<char>(c);
        }
    }
    return out;
}

namespace {

nlohmann::json segment(const SegmentCache &s) {
    return {{"selector", s.selector}, {"base", s.base}, {"limit", s.limit}, {"flags", s.flags}};
}

// Output that never throws on a write error: the stream's error state tells it afterwards.
void put(std::FILE *out, const std::string &text) {
    // Writes by length, so a zero byte in the text does not cut it short.
    std::fwrite(text.data(), 1, text.size(), out);
}

} // namespace

// Each byte one code point (ISO 8859-1): ASCII stays as it is, and a reader gets every byte
// back as the code point's value, whatever the guest wrote.
std::string json_text(const std::string &s) {
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // Two-byte UTF-8: 0xE9 gives 0xC0 | 3 = C3, then 0x80 | 0x29 = A9. The result is valid
            // UTF-8 for any input, which the JSON writer insists on; raw high bytes could make it
            // throw.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Builds the members in memory; print_result adds the version and the caller's extras and writes
// the file. The verdict command reads reason, detail, exit_status and log back, so their names and
// types must stay in step with read_ending.
nlohmann::json to_json(const Result &r) {
    using nlohmann::json;
    json j;
    // A judged run's reason is the verdict's: "unearned_pass", or a hypervisor's own diagnosis.
    j["reason"] = r.verdict ? r.verdict->reason : std::string(to_string(r.reason));
    j["detail"] = json_text(r.detail);
    j["summary"] = json_text(r.summary);
    json log = json::array();
    for (const std::string &line : r.log)
        log.push_back(json_text(line));
    j["log"] = log;
    // Two members carry the nested optional. No report gives false and null, a report of a null or
    // unreadable name gives true and null, and a readable name gives true and the text;
    // kernel_name alone could not tell the first two apart.
    j["kernel_name_reported"] = r.kernel_name.has_value();
    j["kernel_name"] =
        r.kernel_name && *r.kernel_name ? json(json_text(**r.kernel_name)) : json(nullptr);
    json ports = json::array();
    for (const PortAccess &p : r.ports)
        ports.push_back({{"port", p.port},
                         {"size", p.size},
                         {"value", p.value},
                         {"direction", p.out ? "out" : "in"}});
    j["ports"] = ports;
    json ops = json::array();
    for (const SimOp &o : r.sim_ops)
        ops.push_back({{"op", o.op},
                       {"ecx", o.ecx},
                       {"edx", o.edx},
                       {"eip", o.eip},
                       {"ports_before", o.ports_before},
                       {"text", o.text ? json(json_text(*o.text)) : json(nullptr)}});
    j["simulator_operations"] = ops;
    json diags = json::array();
    for (const std::string &d : r.diagnostics)
        diags.push_back(json_text(d));
    j["diagnostics"] = diags;
    const Registers &g = r.registers;
    j["registers"] = {{"eax", g.eax},
                      {"ebx", g.ebx},
                      {"ecx", g.ecx},
                      {"edx", g.edx},
                      {"esi", g.esi},
                      {"edi", g.edi},
                      {"ebp", g.ebp},
                      {"esp", g.esp},
                      {"eip", g.eip},
                      {"eflags", g.eflags},
                      {"cs", g.cs},
                      {"ds", g.ds},
                      {"es", g.es},
                      {"fs", g.fs},
                      {"gs", g.gs},
                      {"ss", g.ss},
                      {"cr0", g.cr0},
                      {"cr2", g.cr2},
                      {"cr3", g.cr3},
                      {"cr4", g.cr4},
                      {"gdtr", segment(g.gdtr)},
                      {"idtr", segment(g.idtr)},
                      {"tr", segment(g.tr)},
                      {"ldtr", segment(g.ldtr)}};
    json screen = json::array(), attrs = json::array();
    // The two arrays run in parallel: entry i of each belongs to screen row i.
    for (int i = 0; i < Screen::rows; ++i) {
        screen.push_back(r.screen.text[i]);
        attrs.push_back(r.screen.attributes[i]);
    }
    j["screen"] = screen;
    j["screen_attributes"] = attrs;
    j["instructions"] = r.instructions;
    j["seconds"] = r.seconds;
    j["spin_address"] = r.spin_address ? json(*r.spin_address) : json(nullptr);
    j["spin_symbol"] = json_text(r.spin_symbol);
    j["exit_status"] = r.exit_status ? json(*r.exit_status) : json(nullptr);
    j["log_dropped"] = r.log_dropped;
    j["ports_dropped"] = r.ports_dropped;
    j["simulator_operations_dropped"] = r.sim_ops_dropped;
    return j;
}

namespace {

std::string port_line(const PortAccess &p) {
    // The value is padded to the width of the access, two hex digits per byte: 0x41 prints as 0x41
    // for size 1 and as 0x00000041 for size 4.
    return fmt::format("port {} 0x{:04x} size {} value 0x{:0{}x}", p.out ? "out" : "in ", p.port,
                       p.size, p.value, 2 * p.size);
}

std::string sim_op_line(const SimOp &o) {
    std::string line = fmt::format("simulator operation {} ecx=0x{:08x} edx=0x{:08x} at 0x{:08x}",
                                   o.op, o.ecx, o.edx, o.eip);
    if (o.text)
        line += " \"" + escape_line(*o.text) + "\"";
    return line;
}

} // namespace

// Merges three lists, each already in order, by comparing the counts stored in an entry with how
// far the other lists have been printed. With two ports and one operation whose ports_before is 1,
// the output is port, operation, port.
std::vector<std::string> ordered_trace(const Result &r, const std::vector<TraceLine> &events) {
    std::vector<std::string> lines;
    // The next unprinted entry of each list. A pass of the loop moves exactly one of them forward,
    // so no entry is lost or printed twice and the loop ends.
    size_t port = 0, op = 0, event = 0;
    // A record goes out once everything recorded before it has; at one position a platform's
    // event goes before a simulator operation, and both before the next port access.
    while (port < r.ports.size() || op < r.sim_ops.size() || event < events.size()) {
        // An event waits for both counts: with ports_before 1 and sim_ops_before 2 it is held back
        // until one port line and two operation lines are out, as long as the lists hold that
        // many.
        if (event < events.size() && events[event].ports_before <= port &&
            events[event].sim_ops_before <= op)
            lines.push_back(events[event++].text);
        else if (op < r.sim_ops.size() && r.sim_ops[op].ports_before <= port)
            lines.push_back(sim_op_line(r.sim_ops[op++]));
        else if (port < r.ports.size())
            lines.push_back(port_line(r.ports[port++]));
        else // positions beyond what was recorded: keep the rest in its own order
            lines.push_back(op < r.sim_ops.size() ? sim_op_line(r.sim_ops[op++])
                                                  : events[event++].text);
    }
    return lines;
}

nlohmann::json run_options_json(const RunOptions &options, const char *mode) {
    nlohmann::json o = {{"mode", mode},
                        {"image", json_text(options.image)},
                        {"mem", options.ram_size},
                        {"screen", options.screen},
                        {"trace", options.trace}};
    // Null means that no command line was given; an empty one is kept apart as "".
    o["cmdline"] = options.cmdline ? nlohmann::json(json_text(*options.cmdline)) : nullptr;
    nlohmann::json modules = nlohmann::json::array();
    for (const std::string &m : options.modules)
        modules.push_back(json_text(m));
    o["modules"] = modules;
    // string_view compares the characters; == on two plain char pointers would compare addresses.
    if (std::string_view(mode) == "host")
        o["tlb"] = options.tlb;
    o["smp"] = options.processors;
    return o;
}

// Attributes count as well as text: spaces with attribute 0x07 make the screen not blank, while
// spaces or zero bytes with attribute 0 leave it blank.
bool screen_blank(const Screen &screen) {
    for (int i = 0; i < Screen::rows; ++i) {
        for (char c : screen.text[i])
            if (c != ' ' && c != '\0')
                return false;
        for (uint8_t a : screen.attributes[i])
            if (a != 0)
                return false;
    }
    return true;
}

void print_log_line(std::FILE *out, const std::string &text) {
    // A guest can log text shaped like a verdict; the prefix keeps such a line from being taken
    // for the real one. The shape is tested on the raw text, before escaping.
    put(out, (verdict_shaped(text) ? std::string(log_prefix) : std::string()) + escape_line(text) +
                 '\n');
}

bool verdict_in_colour(std::FILE *out) {
    const char *no_color = std::getenv("NO_COLOR");
    // Colour needs a terminal and a NO_COLOR that is unset or empty, so a pipe or a file gets the
    // plain line.
    return isatty(fileno(out)) && (no_color == nullptr || *no_color == '\0');
}

// The colour codes are added around the escaped line. Passed through escape_line with the rest,
// they would come out as visible \x1b text.
void print_verdict_line(std::FILE *out, const Verdict &verdict) {
    if (!verdict_in_colour(out)) {
        put(out, escape_line(verdict.line) + '\n');
        return;
    }
    // Green for a pass, red for any failure; the escape sequence ends before the line feed.
    put(out, (verdict.pass ? "\033[32m" : "\033[31m") + escape_line(verdict.line) + "\033[0m\n");
}

// Returns 1 when the console output failed, 2 when a file did, and 0 otherwise. An early return
// leaves the later outputs unwritten: after a failed JUnit file no JSON file is written.
int print_result(const RunOptions &options, const Result &r, std::FILE *out,
                 const nlohmann::json &extra, const std::vector<TraceLine> &events) {
    // With --trace the log lines appear once, inside the trace, where they happened; without
    // it they were printed as the guest wrote them, unless the caller held them back.
    if (options.trace) {
        put(out, std::string(trace_header) + '\n');
        for (const std::string &line : ordered_trace(r, events))
            put(out, line + '\n');
        // Entries past the record bounds were only counted, so the reader is told that the trace
        // has gaps.
        if (r.sim_ops_dropped != 0 || r.ports_dropped != 0)
            put(out, fmt::format("(not recorded: {} further simulator operations, {} further "
                                 "port accesses)\n",
                                 r.sim_ops_dropped, r.ports_dropped));
    } else if (options.tap) {
        // The TAP stream ends with the verdict line itself.
    } else if (!options.log_streamed) {
        for (const std::string &line : r.log)
            print_log_line(out, line);
    }
    // The summary (a run of the image: its verdict) is always the final line.
    if (options.screen)
        put(out, screen_blank(r.screen) ? std::string("(screen blank)\n") : r.screen.joined());
    for (const std::string &d : r.diagnostics)
        put(out, "hvsim: " + escape_line(d) + '\n');
    // A run that runs no image (a host boot) has no verdict: its summary and exit rule.
    const Verdict verdict =
        r.verdict ? *r.verdict : Verdict{r.summary, extra.value("pass", false), ""};
    const std::vector<TestCase> cases =
        options.tap || options.junit ? test_cases(r.log, verdict) : std::vector<TestCase>{};
    if (options.tap)
        put(out, tap_text(cases, r.log, verdict));
    else if (r.verdict)
        print_verdict_line(out, *r.verdict);
    else
        put(out, escape_line(r.summary) + '\n');
    // The error state of a stream stays set, so this one test covers the put() calls above, which
    // ignore their own failures.
    if (std::fflush(out) != 0 || std::ferror(out)) {
        // Not fmt::print: standard error may be just as unwritable, and that must not throw.
        std::fprintf(stderr, "hvsim: cannot write the output: %s\n", std::strerror(errno));
        return 1;
    }
    if (options.junit) {
        std::ofstream f(*options.junit);
        f << junit_text(cases,
                        std::filesystem::path(options.ran.empty() ? options.image : options.ran)
                            .filename()
                            .string(),
                        verdict);
        // The last buffered bytes are written by close(), so a write error may become visible only
        // in the test after it.
        f.close();
        if (!f) {
            fmt::print(stderr, "hvsim: cannot write {}\n", *options.junit);
            return 2;
        }
    }
    if (options.json) {
        nlohmann::json j = to_json(r);
        j["version"] = version;
        // Copied in after the result's own members, so a member of `extra` with the same name
        // replaces the one already there, the version included.
        for (auto it = extra.begin(); it != extra.end(); ++it)
            j[it.key()] = it.value();
        std::ofstream f(*options.json);
        f << std::setw(2) << j << '\n';
        f.close();
        if (!f) {
            fmt::print(stderr, "hvsim: cannot write {}\n", *options.json);
            return 2;
        }
    }
    return 0;
}

} // namespace hvsim
