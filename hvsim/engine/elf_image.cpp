// Reading the program with libelf. Every field libelf hands back is checked against the
// file and against 32-bit arithmetic before it is used, because the input may be anything.
#include "hvsim/engine/elf_image.h"

#include <fmt/format.h>
#include <gelf.h>
#include <libelf.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace hvsim {
namespace {

// Reads a program from disk and turns it into an ElfImage that owns its segments and symbols.
// load_file gets the bytes from read_input_file and gives them to parse, which checks the headers,
// copies the loadable segments and then builds two indexes: by name for symbol, by address for
// describe. Load bounds and overlap are judged on physical addresses, the entry point and describe
// on virtual ones. A refused input throws an InputError that starts with the file's name or path.
struct ElfCloser {
    void operator()(Elf *elf) const { elf_end(elf); }
};
using ElfHandle = std::unique_ptr<Elf, ElfCloser>;

[[noreturn]] void fail(std::string_view name, std::string_view why) {
    throw InputError(fmt::format("{}: {}", name, why));
}

std::string libelf_error() {
    const char *msg = elf_errmsg(-1);
    return msg ? msg : "libelf gives no reason";
}

void read_symbols(Elf *elf, std::vector<ElfSymbol> &out) {
    Elf_Scn *scn = nullptr;
    // A null section asks for the first one; each call then continues from the last, so more than
    // one symbol table is read.
    while ((scn = elf_nextscn(elf, scn)) != nullptr) {
        GElf_Shdr shdr;
        // A zero entry size would divide by zero in the count below.
        if (!gelf_getshdr(scn, &shdr) || shdr.sh_type != SHT_SYMTAB || shdr.sh_entsize == 0)
            continue;
        Elf_Data *data = elf_getdata(scn, nullptr);
        if (!data || data->d_size == 0)
            continue;
        size_t count = data->d_size / shdr.sh_entsize;
        for (size_t i = 0; i < count; ++i) {
            GElf_Sym sym;
            if (!gelf_getsym(data, static_cast<int>(i), &sym))
                break;
            int type = GELF_ST_TYPE(sym.st_info);
            if (sym.st_shndx == SHN_UNDEF || type == STT_SECTION || type == STT_FILE)
                continue;
            // sh_link is the index of the string table holding this symbol table's names; a bad
            // name offset gives null, and only that symbol is skipped.
            const char *name = elf_strptr(elf, shdr.sh_link, sym.st_name);
            if (!name || !*name)
                continue;
            out.push_back(ElfSymbol{
                name, static_cast<uint32_t>(sym.st_value), static_cast<uint32_t>(sym.st_size),
                type == STT_FUNC, GELF_ST_BIND(sym.st_info) != STB_LOCAL, sym.st_shndx == SHN_ABS});
        }
    }
}

} // namespace

ElfImage ElfImage::parse(std::span<const uint8_t> file, std::string_view name) {
    // libelf requires this version handshake before its other calls.
    if (elf_version(EV_CURRENT) == EV_NONE)
        fail(name, "libelf is unusable");
    // The size test comes first, so the identification bytes indexed here and in the following
    // checks exist.
    if (file.size() < EI_NIDENT || file[EI_MAG0] != ELFMAG0 || file[EI_MAG1] != ELFMAG1 ||
        file[EI_MAG2] != ELFMAG2 || file[EI_MAG3] != ELFMAG3)
        fail(name, "not an ELF file");
    if (file[EI_CLASS] != ELFCLASS32)
        fail(name, "not a 32-bit ELF file");
    if (file[EI_DATA] != ELFDATA2LSB)
        fail(name, "not a little-endian ELF file");
    if (file.size() < sizeof(Elf32_Ehdr))
        fail(name, "truncated ELF header");
    if (file[EI_VERSION] != EV_CURRENT)
        fail(name, fmt::format("ELF version {} in the identification bytes (only version {} "
                               "exists)",
                               unsigned(file[EI_VERSION]), unsigned(EV_CURRENT)));

    // libelf wants a writable buffer; it never outlives this call.
    std::vector<char> copy(file.begin(), file.end());
    // Declared after copy and so destroyed before it: the handle works on that buffer until
    // elf_end.
    ElfHandle elf(elf_memory(copy.data(), copy.size()));
    if (!elf || elf_kind(elf.get()) != ELF_K_ELF)
        fail(name, fmt::format("unreadable ELF file ({})", libelf_error()));
    // gelf copies the records out: the file's own may be misaligned.
    GElf_Ehdr ehdr;
    GElf_Ehdr *eh = gelf_getehdr(elf.get(), &ehdr);
    if (!eh)
        fail(name, fmt::format("unreadable ELF header ({})", libelf_error()));
    if (eh->e_machine != EM_386)
        fail(name, fmt::format("not an i386 program (machine {})", unsigned(eh->e_machine)));
    if (eh->e_type != ET_EXEC)
        fail(name, fmt::format("not an executable (ELF type {})", unsigned(eh->e_type)));
    if (eh->e_phnum == 0)
        fail(name, "no program headers");
    // Computed in 64 bits, since the sum could wrap in 32: an offset of 0xFFFFFFF0 with one
    // 32-byte header gives 0x100000010 and fails the test, where a wrapped 0x10 would pass.
    uint64_t ph_end = uint64_t(eh->e_phoff) + uint64_t(eh->e_phnum) * sizeof(Elf32_Phdr);
    if (eh->e_phentsize != sizeof(Elf32_Phdr) || ph_end > file.size())
        fail(name, "program headers outside the file");

    if (eh->e_version != EV_CURRENT)
        fail(name, fmt::format("ELF version {} in the header (only version {} exists)",
                               unsigned(eh->e_version), unsigned(EV_CURRENT)));

    ElfImage image;
    image.name_ = std::string(name);
    image.entry_ = static_cast<uint32_t>(eh->e_entry);
    uint64_t low = UINT64_MAX, end = 0;
    for (unsigned i = 0; i < eh->e_phnum; ++i) {
        GElf_Phdr p;
        if (!gelf_getphdr(elf.get(), static_cast<int>(i), &p))
            fail(name, fmt::format("unreadable program header {} ({})", i, libelf_error()));
        // A segment without memory loads nothing; leaving it out here also keeps its address out
        // of the low and end bounds.
        if (p.p_type != PT_LOAD || p.p_memsz == 0)
            continue;
        if (p.p_filesz > p.p_memsz)
            fail(name, fmt::format("segment {} has more file bytes (0x{:x}) than memory bytes "
                                   "(0x{:x})",
                                   i, p.p_filesz, p.p_memsz));
        if (uint64_t(p.p_offset) + p.p_filesz > file.size())
            fail(name, fmt::format("segment {} lies outside the file (truncated?)", i));
        // An end of exactly 4 GiB passes here: 0xFFFFF000 with 0x1000 bytes sums to 1ull << 32.
        // For physical addresses the test after the loop then refuses it, because end_ has to fit
        // in 32 bits.
        if (uint64_t(p.p_paddr) + p.p_memsz > (1ull << 32) ||
            uint64_t(p.p_vaddr) + p.p_memsz > (1ull << 32))
            fail(name, fmt::format("segment {} wraps around the 4 GiB address space", i));
        ElfSegment seg;
        seg.paddr = static_cast<uint32_t>(p.p_paddr);
        seg.vaddr = static_cast<uint32_t>(p.p_vaddr);
        seg.filesz = static_cast<uint32_t>(p.p_filesz);
        seg.memsz = static_cast<uint32_t>(p.p_memsz);
        seg.flags = p.p_flags;
        auto first = file.begin() + p.p_offset;
        seg.bytes.assign(first, first + p.p_filesz);
        // The ranges are half-open: a segment at 0x100000 of 0x1000 bytes and one at 0x101000
        // touch without overlapping. The sizes are memory sizes, so the part beyond the file bytes
        // counts too.
        for (const ElfSegment &other : image.segments_)
            if (seg.paddr < uint64_t(other.paddr) + other.memsz &&
                other.paddr < uint64_t(seg.paddr) + seg.memsz)
                fail(name, fmt::format("segment {} overlaps another at 0x{:08x}", i, seg.paddr));
        low = std::min<uint64_t>(low, seg.paddr);
        end = std::max<uint64_t>(end, uint64_t(seg.paddr) + seg.memsz);
        image.segments_.push_back(std::move(seg));
    }
    if (image.segments_.empty())
        fail(name, "no loadable segment");
    if (end > UINT32_MAX)
        fail(name, "the image reaches the end of the 4 GiB address space");
    image.low_ = static_cast<uint32_t>(low);
    image.end_ = static_cast<uint32_t>(end);
    bool entry_in_code =
        std::any_of(image.segments_.begin(), image.segments_.end(), [&](const ElfSegment &s) {
            // The first address comparison keeps the subtraction from wrapping. The limit is
            // filesz and not memsz, so an entry point in the part without file bytes is refused.
            return s.executable() && image.entry_ >= s.vaddr && image.entry_ - s.vaddr < s.filesz;
        });
    if (!entry_in_code)
        fail(name, fmt::format("entry point 0x{:08x} lies in no executable segment", image.entry_));

    read_symbols(elf.get(), image.symbols_);
    for (size_t i = 0; i < image.symbols_.size(); ++i) {
        const ElfSymbol &s = image.symbols_[i];
        // The first symbol of a name is kept until a global one replaces it; among several globals
        // the last wins.
        auto [it, inserted] = image.by_name_.try_emplace(s.name, s.address);
        if (!inserted && s.global)
            it->second = s.address;
        // Absolute symbols can be looked up by name but stay out of the address index, so describe
        // never picks them. The index stores positions in symbols_, not pointers, so it stays
        // valid when the image is moved.
        if (!s.absolute)
            image.by_address_.emplace_back(s.address, i);
    }
    // Globals first among symbols at one address, so that messages name the public routine.
    std::stable_sort(image.by_address_.begin(), image.by_address_.end(),
                     [&](const auto &a, const auto &b) {
                         // Symbols equal in both address and binding keep the order in which they
                         // were read.
                         if (a.first != b.first)
                             return a.first < b.first;
                         return image.symbols_[a.second].global && !image.symbols_[b.second].global;
                     });
    return image;
}

std::vector<uint8_t> read_input_file(const std::string &path, std::string_view what,
                                     uint64_t max_bytes) {
    // Without O_NONBLOCK opening a FIFO waits for a writer; the type check comes first.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw InputError(
            fmt::format("{}: cannot open the {} ({})", path, what, std::strerror(errno)));
    // Closes the descriptor on return and on every throw below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw InputError(
            fmt::format("{}: cannot read the {} ({})", path, what, std::strerror(errno)));
    if (S_ISDIR(st.st_mode))
        throw InputError(fmt::format("{}: cannot read the {}: a directory", path, what));
    if (!S_ISREG(st.st_mode))
        throw InputError(fmt::format("{}: cannot read the {}: not a regular file (a device, "
                                     "FIFO or socket)",
                                     path, what));
    const uint64_t size = uint64_t(st.st_size);
    // Tested before the buffer is allocated, so a huge file cannot demand more than max_bytes of
    // memory.
    if (size > max_bytes)
        throw InputError(fmt::format("{}: the {} is {} bytes, more than the {} bytes of guest "
                                     "memory",
                                     path, what, size, max_bytes));
    std::vector<uint8_t> bytes(size);
    size_t done = 0;
    // A read may return fewer bytes than asked, so the loop goes on from done; one interrupted by
    // a signal is retried.
    while (done < size) {
        ssize_t n = ::read(fd, bytes.data() + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw InputError(
                fmt::format("{}: cannot read the {} ({})", path, what, std::strerror(errno)));
        if (n == 0) // the file shrank while it was read
            break;
        done += size_t(n);
    }
    // Drops the unread tail when the file ended early, so that parse checks its bounds against the
    // bytes really read.
    bytes.resize(done);
    return bytes;
}

ElfImage ElfImage::load_file(const std::string &path, uint64_t max_bytes) {
    return parse(read_input_file(path, "file", max_bytes), path);
}

std::optional<uint32_t> ElfImage::symbol(std::string_view name) const {
    auto it = by_name_.find(name);
    if (it == by_name_.end())
        return std::nullopt;
    return it->second;
}

std::string ElfImage::describe(uint32_t address) const {
    // Outside the image no symbol means anything (a linker-script constant such as a table
    // limit would otherwise name every low address).
    bool inside = std::any_of(segments_.begin(), segments_.end(), [&](const ElfSegment &seg) {
        // Compared by offset, as vaddr + memsz may be exactly 4 GiB and would wrap to 0 in 32
        // bits.
        return address >= seg.vaddr && address - seg.vaddr < seg.memsz;
    });
    if (!inside)
        return {};
    // Finds the first symbol above the address; the one before it gives the base. With two symbols
    // at 0x1000 and one at 0x1040, address 0x1010 lands on 0x1040, steps back to 0x1000, and
    // lower_bound then picks the first of the two, giving its name and +0x10.
    auto it = std::upper_bound(by_address_.begin(), by_address_.end(), address,
                               [](uint32_t a, const auto &e) { return a < e.first; });
    if (it == by_address_.begin())
        return {};
    uint32_t base = std::prev(it)->first;
    // The first entry at that address is the preferred (global) one.
    auto first = std::lower_bound(by_address_.begin(), it, base,
                                  [](const auto &e, uint32_t a) { return e.first < a; });
    const ElfSymbol &s = symbols_[first->second];
    if (address == base)
        return s.name;
    return fmt::format("{}+0x{:x}", s.name, address - base);
}

} // namespace hvsim
