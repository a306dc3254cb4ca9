// What a translation record kept outside the engine's TLB costs, printed as figures: raw
// Unicorn with paging on runs a loop that reads one word of each page of a working set,
// over and over, with the engine's own TLB (it walks the guest's tables) and with its
// virtual TLB, whose fill hook answers every miss from a never-evicting record (filled on
// the first miss of a page by walking the guest's tables). A small working set stays in
// the engine's TLB either way; 2,048 pages miss at nearly every access, so the figure is the
// cost of one hook call and one record lookup per miss.
#include <fmt/format.h>
#include <unicorn/unicorn.h>

#include <chrono>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t ram = 16u << 20, code_at = 0x1000, directory_at = 0x10000, tables_at = 0x11000,
                   set_at = 0x400000, accesses = 20'000'000;

// mov ecx, ROUNDS
// 1: mov esi, 0x400000
// 2: mov edx, [esi]; add esi, 0x1000; cmp esi, END; jb 2b
//    dec ecx; jnz 1b
// hlt
std::vector<uint8_t> loop_code(uint32_t rounds, uint32_t end) {
    auto le = [](std::vector<uint8_t> &c, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            c.push_back(uint8_t(v >> (8 * i)));
    };
    std::vector<uint8_t> c = {0xB9};
    le(c, rounds);
    c.insert(c.end(), {0xBE, 0x00, 0x00, 0x40, 0x00, 0x8B, 0x16, 0x81, 0xC6, 0x00, 0x10, 0x00, 0x00,
                       0x81, 0xFE});
    le(c, end);
    c.insert(c.end(), {0x72, 0xF0, 0x49, 0x75, 0xE8, 0xF4});
    return c;
}

struct Record {
    std::unordered_map<uint32_t, uint32_t> frames; // page -> frame, never evicted
    uint64_t hook_calls = 0, walks = 0;
    static bool fill(uc_engine *uc, uint64_t vaddr, uc_mem_type, uc_tlb_entry *out, void *user) {
        auto *r = static_cast<Record *>(user);
        ++r->hook_calls;
        uint32_t page = uint32_t(vaddr) & ~0xFFFu;
        auto it = r->frames.find(page);
        if (it == r->frames.end()) {
            ++r->walks;
            uint32_t pde = 0, pte = 0;
            uc_mem_read(uc, directory_at + 4 * (page >> 22), &pde, 4);
            uc_mem_read(uc, (pde & ~0xFFFu) + 4 * ((page >> 12) & 0x3FF), &pte, 4);
            it = r->frames.emplace(page, pte & ~0xFFFu).first;
        }
        out->paddr = it->second;
        out->perms = UC_PROT_ALL;
        return true;
    }
};

// Seconds for `accesses` reads over `pages` pages; `record` set: through the virtual TLB.
double run(uint32_t pages, Record *record) {
    uc_engine *uc;
    uc_open(UC_ARCH_X86, UC_MODE_32, &uc);
    uc_mem_map(uc, 0, ram, UC_PROT_ALL);
    for (uint32_t p = 0; p < ram >> 12; ++p) {
        uint32_t pte = (p << 12) | 3;
        uc_mem_write(uc, tables_at + 4 * p, &pte, 4);
    }
    for (uint32_t t = 0; t < ram >> 22; ++t) {
        uint32_t pde = uint32_t(tables_at + 0x1000 * t) | 3;
        uc_mem_write(uc, directory_at + 4 * t, &pde, 4);
    }
    uint32_t cr3 = directory_at, cr0 = 0x80010011, esp = 0x8000;
    uc_reg_write(uc, UC_X86_REG_CR3, &cr3);
    uc_reg_write(uc, UC_X86_REG_CR0, &cr0);
    uc_reg_write(uc, UC_X86_REG_ESP, &esp);
    if (record) {
        uc_ctl_tlb_mode(uc, UC_TLB_VIRTUAL);
        uc_hook h;
        uc_hook_add(uc, &h, UC_HOOK_TLB_FILL, reinterpret_cast<void *>(Record::fill), record, 1, 0);
    }
    auto code = loop_code(uint32_t(accesses / pages), uint32_t(set_at + (uint64_t(pages) << 12)));
    uc_mem_write(uc, code_at, code.data(), code.size());
    auto t0 = Clock::now();
    uc_err err = uc_emu_start(uc, code_at, 0, 0, 0);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    uint32_t ecx = 1;
    uc_reg_read(uc, UC_X86_REG_ECX, &ecx);
    if (err != UC_ERR_OK || ecx != 0)
        fmt::print("  run failed: {} (ECX {})\n", uc_strerror(err), ecx);
    uc_close(uc);
    return s;
}

} // namespace

int main() {
    fmt::print("{} reads of one word a page, raw Unicorn 2.1.1, paging on\n", accesses);
    for (uint32_t pages : {64u, 2048u}) {
        double cpu = run(pages, nullptr);
        Record r;
        double virt = run(pages, &r);
        fmt::print("  {:5} pages: engine TLB {:6.1f} ns a read, virtual TLB with a record {:6.1f} "
                   "ns a read ({:.2f}x; {} hook calls, {} walks)\n",
                   pages, cpu * 1e9 / accesses, virt * 1e9 / accesses, virt / cpu, r.hook_calls,
                   r.walks);
    }
}
