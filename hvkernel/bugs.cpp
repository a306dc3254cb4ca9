// The injectable bugs: the rows of the one table hvsim reads too (kernel/hv/hv_bugs.h), each
// with its bit in hvk_config::bugs.
#include "hv/hv_bugs.h"
#include "hvk.h"

namespace {

struct bug_rows {
    hvk_bug_info rows[hv_bug_count];
};

constexpr bug_rows make_rows() {
    bug_rows t{};
    for (uint32_t i = 0; i < hv_bug_count; ++i) {
        const hv_bug_text &b = hv_bug_texts[i];
        t.rows[i] = {hvk_bug_bit(b.bug), b.name, b.effect, b.expected};
    }
    return t;
}

constexpr bug_rows rows = make_rows();

} // namespace

const hvk_bug_info (&hvk_bug_table)[hv_bug_count] = rows.rows;
