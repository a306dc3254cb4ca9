// Running a guest to its verdict: the verdict, the trace lines and the one run sequence.
#include <fmt/format.h>

#include "hvsim/hypervisor/hypervisor.h"

namespace hvsim {

namespace {

std::string hypercall_line(const Hypercall &h) {
    std::string args;
    for (uint32_t a : h.args)
        args += fmt::format("{}0x{:x}", args.empty() ? "" : ", ", a);
    std::string line = fmt::format("hypercall {}({})", hypercall_name(h.op), args);
    if (h.result)
        line += fmt::format(" = {}", *h.result);
    if (h.from_user)
        line += " from the user context";
    return line;
}

std::string delivery_line(const Machine &m, const DeliveredEvent &e) {
    std::string what = fmt::format("vector {}", e.vector);
    if (e.error_code)
        what += fmt::format(" (error code 0x{:x}{})", *e.error_code,
                            e.vector == X86_VECTOR_PAGE_FAULT ? fmt::format(", CR2 0x{:08x}", e.cr2)
                                                              : "");
    return fmt::format("delivered {} at {}{} to {}", what, m.describe(e.eip),
                       e.from_user ? " in the user context" : "", m.describe(e.handler));
}

} // namespace

std::vector<TraceLine> hypervisor_trace(const Machine &m, const Hypervisor &hv) {
    std::vector<TraceLine> lines;
    const auto &calls = hv.hypercalls();
    const auto &events = hv.delivered();
    size_t c = 0, e = 0;
    while (c < calls.size() || e < events.size()) {
        if (e < events.size() && (c == calls.size() || events[e].hypercalls_before <= c)) {
            lines.push_back(
                {events[e].ports_before, events[e].sim_ops_before, delivery_line(m, events[e])});
            ++e;
        } else {
            lines.push_back(
                {calls[c].ports_before, calls[c].sim_ops_before, hypercall_line(calls[c])});
            ++c;
        }
    }
    return lines;
}

std::string Hypervisor::verdict(const Result &r, const ImageRules *rules) {
    return judge(rules, ending_of(r)).line;
}

int Hypervisor::exit_code(const Result &r) {
    return r.verdict ? r.verdict->exit_code() : judge(nullptr, ending_of(r)).exit_code();
}

void Hypervisor::on_end(Machine &m, Result &r) {
    r.verdict = judge(image_rules(m.image()), ending_of(r));
    r.summary = r.verdict->line;
    // The guest was right to fault where ECX told it its addresses end; a note before the
    // verdict says so (as hvkernel logs it), or a reader takes the status at its usual
    // meaning.
    if (fault_above_maxvaddr_) {
        char note[hv_detail_size];
        hv_text t(note, sizeof note);
        r.diagnostics.push_back(std::string("note: ") +
                                hv_write_window_note(t, *fault_above_maxvaddr_, maxvaddr_).out);
    }
}

Result run_guest_image(const std::string &path, const GuestConfig &config,
                       const GuestRunSteps &steps) {
    Machine m(config.machine);
    m.load(ElfImage::load_file(path, steps.max_file_bytes));
    // Less memory than the image needs ends in a fault that says nothing of memory: refuse it.
    if (const ImageRules *rules = image_rules(m.image());
        rules && config.machine.ram_size < rules->least_memory)
        throw InputError(fmt::format(
            "{}: the image needs at least {} MiB of guest memory, --mem gives {} (--mem {}M or "
            "more)",
            path, rules->least_memory >> 20,
            config.machine.ram_size % (1 << 20) == 0
                ? fmt::format("{} MiB", config.machine.ram_size >> 20)
                : fmt::format("{} KiB", config.machine.ram_size >> 10),
            rules->least_memory >> 20));
    Hypervisor hv(config);
    m.boot(hv);
    if (steps.booted)
        steps.booted(m, hv);
    Result r = m.run();
    if (steps.ended)
        steps.ended(m, hv, r);
    return r;
}

} // namespace hvsim
