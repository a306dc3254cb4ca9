// Loading the program: symbols and segments of a good file, and every malformed file
// refused with one clear line (by the library, and by the program with exit status 2).
#include <elf.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sys/wait.h>

#include "tests/hvsim/host_boot.h"

namespace hvsim::testing {
namespace {

// Checks what the loader makes of a good guest image, then damages copies of that image and
// expects each to be refused. The helpers return references into the byte buffer, so a table row
// edits a header in place. One table of damaged files drives both the parser test and the test of
// the whole program, while segments moved to bad physical addresses are parsed first and must be
// refused at boot.
std::vector<uint8_t> guest_bytes() {
    std::ifstream in(guest_path("basic_guest"), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// No bounds check: the offset and the whole of T must lie inside the buffer. The reference dies
// when the vector is cleared or reallocated, so take it again after a resize.
template <typename T> T &field(std::vector<uint8_t> &f, size_t offset) {
    return *reinterpret_cast<T *>(f.data() + offset);
}
Elf32_Ehdr &header(std::vector<uint8_t> &f) {
    return field<Elf32_Ehdr>(f, 0);
}
// Counts loadable segments from 0, not program headers. The short circuit lowers nth only at a
// PT_LOAD entry: with a note followed by two loads, nth 1 skips the note, drops to 0 at the first
// load and returns the second.
Elf32_Phdr &load_segment(std::vector<uint8_t> &f, int nth) {
    Elf32_Ehdr &eh = header(f);
    for (int i = 0; i < eh.e_phnum; ++i) {
        auto &ph = field<Elf32_Phdr>(f, eh.e_phoff + i * sizeof(Elf32_Phdr));
        if (ph.p_type == PT_LOAD && nth-- == 0)
            return ph;
    }
    // The tests call this outside their try blocks, so a guest with too few segments fails the
    // test instead of passing for a refusal.
    throw std::runtime_error("no such segment");
}

TEST(ElfImage, SegmentsAndSymbolsOfAGoodFile) {
    ElfImage image = ElfImage::load_file(guest_path("basic_guest"));
    ASSERT_GE(image.segments().size(), 2u);
    EXPECT_EQ(image.lowest_address(), 0x100000u);
    EXPECT_EQ(image.entry(), image.symbol("start"));
    auto markers = image.symbol("markers");
    ASSERT_TRUE(markers);
    EXPECT_EQ(image.describe(*markers), "markers");
    EXPECT_EQ(image.describe(*markers + 3), "markers+0x3");
    EXPECT_EQ(image.describe(0x1000), "") << "nothing lies below the first symbol";
    EXPECT_FALSE(image.symbol("no_such_symbol"));
    // The zero-filled tail is cleared at boot even where RAM held something before.
    HostBoot b("basic_guest");
    EXPECT_EQ(b.word("counter"), 0u);
    // The guest's stack_top has to stay the last address of its image; anything placed after it
    // moves the end and fails this check.
    EXPECT_EQ(image.end_address(), b.sym("stack_top"));
}

struct BadFile {
    const char *name;
    std::function<void(std::vector<uint8_t> &)> spoil;
    // A part of the expected text, so the wording around it can change freely.
    const char *message;
};

// A row must leave intact whatever is checked before its own fault, or another message appears.
// The truncated header keeps 40 of the 52 header bytes, enough for the identification. Offset
// 0xFFFFFFF0 plus a size of 16 or more wraps in 32 bits, and a memory size of 0xFFFFFFF0 from
// 0x100000 or above runs past 4 GiB.
const BadFile bad_files[] = {
    {"empty", [](auto &f) { f.clear(); }, "not an ELF file"},
    {"text",
     [](auto &f) {
         // Five bytes are also too short for a header, but the missing magic is what must be
         // reported.
         f.assign({'h', 'e', 'l', 'l', 'o'});
     },
     "not an ELF file"},
    {"64-bit class", [](auto &f) { f[EI_CLASS] = ELFCLASS64; }, "not a 32-bit ELF file"},
    {"big-endian", [](auto &f) { f[EI_DATA] = ELFDATA2MSB; }, "not a little-endian"},
    {"truncated header", [](auto &f) { f.resize(40); }, "truncated ELF header"},
    {"x86-64 machine", [](auto &f) { header(f).e_machine = EM_X86_64; }, "not an i386 program"},
    {"shared object", [](auto &f) { header(f).e_type = ET_DYN; }, "not an executable"},
    {"no program headers", [](auto &f) { header(f).e_phnum = 0; }, "no program headers"},
    {"program headers beyond the file", [](auto &f) { header(f).e_phoff = 0xFFFFFF00; },
     "program headers outside the file"},
    {"no loadable segment",
     [](auto &f) {
         // The header count stays as it was, so this is not the case of a file without program
         // headers.
         for (int i = 0; i < header(f).e_phnum; ++i)
             field<Elf32_Phdr>(f, header(f).e_phoff + i * sizeof(Elf32_Phdr)).p_type = PT_NOTE;
     },
     "no loadable segment"},
    {"truncated segment", [](auto &f) { f.resize(load_segment(f, 0).p_offset + 16); },
     "outside the file"},
    {"segment offset overflows", [](auto &f) { load_segment(f, 0).p_offset = 0xFFFFFFF0; },
     "outside the file"},
    {"file bytes exceed memory bytes",
     [](auto &f) { load_segment(f, 0).p_memsz = load_segment(f, 0).p_filesz - 1; },
     "more file bytes"},
    {"memory size wraps", [](auto &f) { load_segment(f, 1).p_memsz = 0xFFFFFFF0; }, "wraps around"},
    {"overlapping segments",
     [](auto &f) { load_segment(f, 1).p_paddr = load_segment(f, 0).p_paddr + 4; }, "overlaps"},
    {"entry outside code", [](auto &f) { header(f).e_entry = 0x12345678; },
     "lies in no executable segment"},
};

TEST(ElfImage, MalformedFilesAreRefusedWithOneLine) {
    for (const BadFile &c : bad_files) {
        // A fresh copy for each row keeps one row's damage out of the next.
        std::vector<uint8_t> f = guest_bytes();
        c.spoil(f);
        try {
            // Only the exception matters here. One of a type other than InputError is not caught
            // below and fails the test.
            ElfImage::parse(f, "bad.elf");
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const InputError &e) {
            std::string what = e.what();
            EXPECT_NE(what.find(c.message), std::string::npos) << c.name << ": " << what;
            EXPECT_EQ(what.rfind("bad.elf: ", 0), 0u) << c.name << ": " << what;
            EXPECT_EQ(what.find('\n'), std::string::npos) << c.name;
        }
    }
}

// Checks that need the machine: guest memory and the PC's video memory and firmware.
TEST(ElfImage, SegmentsOutsideMemoryOrInTheFirmwareAreaAreRefusedAtBoot) {
    struct Case {
        const char *name;
        int segment;
        uint32_t paddr;
        // In bytes. With 1 << 20 the last valid address is 0xFFFFF, so a segment at 0x100000
        // starts just outside.
        uint64_t ram;
        const char *message;
    } cases[] = {
        {"beyond memory", 0, 0x100000, 1 << 20, "outside the 1024 KiB of guest memory"},
        {"far beyond memory", 1, 0xF0000000, 32 << 20, "outside the"},
        {"in video memory", 1, MultibootPlatform::firmware_begin, 32 << 20,
         "moved.elf: the kernel's segments from 0x000a0000 to 0x00103450 cover the PC's video "
         "memory and firmware at 0x000a0000-0x00100000"},
        {"over the loader's GDT", 1, MultibootPlatform::gdt_addr - 16, 32 << 20,
         "cover the PC's video memory and firmware"},
        {"at the firmware's last bytes", 1, MultibootPlatform::firmware_end - 0x1e, 32 << 20,
         "cover the PC's video memory and firmware"},
        // Below it and above 1 MiB: QEMU copies the span between, over the firmware.
        {"a low part and a part above 1 MiB", 1, 0x8000, 32 << 20,
         "moved.elf: the kernel's segments from 0x00008000 to 0x00103450 cover"},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> f = guest_bytes();
        Elf32_Phdr &ph = load_segment(f, c.segment);
        // Only this segment moves. The others stay near 1 MiB, which is why the expected spans
        // still end at 0x00103450.
        ph.p_paddr = c.paddr;
        Config config;
        config.ram_size = c.ram;
        Machine m(config);
        // Parsing and loading stand outside the try block: they must accept the moved file, and
        // the refusal has to come from boot.
        m.load(ElfImage::parse(f, "moved.elf"));
        MultibootPlatform p;
        try {
            m.boot(p);
            ADD_FAILURE() << c.name << ": booted";
        } catch (const InputError &e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
                << c.name << ": " << e.what();
        }
    }
}

TEST(ElfImage, TheProgramExitsWithTwoAndOneLineForEveryMalformedFile) {
    std::string path = temp_path("hvsim_bad.elf");
    for (const BadFile &c : bad_files) {
        std::vector<uint8_t> f = guest_bytes();
        c.spoil(f);
        // The temporary stream is destroyed at the end of this statement, so the file is complete
        // before the program opens it. Opening it also truncates, so a short file keeps no tail of
        // a longer one before it.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<char *>(f.data()), static_cast<std::streamsize>(f.size()));
        Program p = run_program("--host " + path);
        EXPECT_EQ(p.status, 2) << c.name;
        // Exactly one newline means one finished line, with no second message after it.
        EXPECT_EQ(std::count(p.err.begin(), p.err.end(), '\n'), 1) << c.name << ": " << p.err;
        EXPECT_NE(p.err.find(c.message), std::string::npos) << c.name << ": " << p.err;
        EXPECT_EQ(p.out, "") << c.name;
    }
    std::remove(path.c_str());
    Program missing = run_program("--host /nonexistent/image");
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("cannot open"), std::string::npos);
}

} // namespace
} // namespace hvsim::testing
