// The run's end and its clock: stop() and resume_at() from a hook, the wall-time budget
// looked at every so many instructions, and the instruction count at which the block hook
// next has work (the budget, the clock, the platform's deadline).
#include <fmt/format.h>

#include "hvsim/engine/machine.h"

namespace hvsim {

namespace {

// Instructions between two looks at the clock: doubled while a look comes within a slice,
// back to the least after a slow stretch (a block can cost far more than its instructions:
// hooks, faults, translation).
constexpr uint64_t clock_least = 64, clock_most = 1u << 18;
constexpr auto clock_slice = std::chrono::milliseconds(1);

} // namespace

void Machine::stop(EndReason reason, std::string detail, std::optional<int32_t> exit_status) {
    if (reason_ == EndReason::none) {
        reason_ = reason;
        detail_ = std::move(detail);
        exit_status_ = exit_status;
    }
    stop_requested_ = true;
    engine_ok(uc_emu_stop(uc_), "uc_emu_stop");
}

void Machine::resume_at(uint32_t eip) {
    set_reg(UC_X86_REG_EIP, eip);
    stop_requested_ = true;
    engine_ok(uc_emu_stop(uc_), "uc_emu_stop");
}

void Machine::check_clock(uint32_t at) {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_clock_ < clock_slice)
        clock_every_ = std::clamp(clock_every_ * 2, clock_least, clock_most);
    else
        clock_every_ = clock_least;
    last_clock_ = now;
    clock_due_ = instructions_ + clock_every_;
    refresh_due();
    if (now >= deadline_ && !ended())
        stop(EndReason::time_budget, fmt::format("{} ms of wall time used, at {}",
                                                 config_.time_budget.count(), describe(at)));
}

void Machine::idle_until(uint64_t time) {
    if (time > now())
        idle_ = time - instructions_;
    deadline_changed();
}

void Machine::refresh_due() {
    uint64_t due = clock_due_;
    if (config_.instruction_budget)
        due = std::min(due, config_.instruction_budget);
    if (platform_due_)
        due = std::min(due, *platform_due_);
    const bool machine_work =
        deadline_stale_ || segments_stale_ || null_segments_ != 0 || irq_check_ || block_hook_;
    due_ = machine_work ? 0 : due;
}

void Machine::reach_due(uint32_t at) {
    if (config_.instruction_budget && instructions_ >= config_.instruction_budget) {
        stop(EndReason::instruction_budget,
             fmt::format("{} instructions executed, at {}", instructions_, describe(at)));
        return;
    }
    if (instructions_ >= clock_due_) {
        check_clock(at);
        if (ended())
            return;
    }
    // The platform's deadline, until it names one in the future (a bounded number of
    // rounds: a platform that keeps naming the past is asked again at the next block).
    for (int round = 0; round < 16; ++round) {
        if (!deadline_stale_) {
            if (!platform_due_ || *platform_due_ > instructions_)
                break;
            platform_->on_deadline(*this);
        }
        deadline_stale_ = false;
        const auto next = platform_->next_deadline(*this);
        platform_due_.reset();
        if (next)
            platform_due_ = *next > idle_ ? *next - idle_ : 0;
    }
    refresh_due();
}

} // namespace hvsim
