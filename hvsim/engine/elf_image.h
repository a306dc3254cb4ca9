// The loaded program: a 32-bit i386 ET_EXEC ELF file read through libelf. Every malformed
// input is refused with one InputError whose message is a single line; nothing here crashes
// on bad bytes (a fuzz target over parse() keeps that honest).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hvsim/engine/input_error.h"

namespace hvsim {

// The whole file at `path`. Throws InputError "PATH: ..." in one line, before reading
// anything, for a file that cannot be opened, is not a regular file (a directory, a FIFO,
// a device such as /dev/zero) or holds more than `max_bytes`; and for an I/O error.
std::vector<uint8_t> read_input_file(const std::string &path, std::string_view what,
                                     uint64_t max_bytes = UINT64_MAX);

struct ElfSegment {
    uint32_t paddr = 0;         // where the loader copies it (p_paddr)
    uint32_t vaddr = 0;         // where it is linked (p_vaddr)
    uint32_t filesz = 0;        // bytes taken from the file
    uint32_t memsz = 0;         // bytes in memory; filesz..memsz is cleared
    uint32_t flags = 0;         // PF_X / PF_W / PF_R
    std::vector<uint8_t> bytes; // the filesz bytes of the file
    bool executable() const { return (flags & 1u) != 0; }
};

struct ElfSymbol {
    std::string name;
    uint32_t address = 0;
    uint32_t size = 0;
    bool function = false;
    bool global = false;
    bool absolute = false; // a link-time constant (SHN_ABS), not an address
};

class ElfImage {
  public:
    // Parses an ELF file held in memory; `name` only labels error messages. Throws InputError.
    static ElfImage parse(std::span<const uint8_t> file, std::string_view name = "image");
    // Reads and parses a file of at most `max_bytes`. Throws InputError (also for an
    // unreadable file).
    static ElfImage load_file(const std::string &path, uint64_t max_bytes = UINT64_MAX);

    const std::string &name() const { return name_; } // the file, as error messages name it

    uint32_t entry() const { return entry_; }
    const std::vector<ElfSegment> &segments() const { return segments_; }
    const std::vector<ElfSymbol> &symbols() const { return symbols_; }

    // Lowest physical address and first physical byte after every loadable segment.
    uint32_t lowest_address() const { return low_; }
    uint32_t end_address() const { return end_; }

    // name -> address (the first global definition wins over locals of the same name).
    std::optional<uint32_t> symbol(std::string_view name) const;
    // address -> "sym+0xoff" ("sym" at offset 0); empty when no symbol lies at or below it.
    std::string describe(uint32_t address) const;

  private:
    std::string name_ = "image";
    uint32_t entry_ = 0;
    uint32_t low_ = 0;
    uint32_t end_ = 0;
    std::vector<ElfSegment> segments_;
    std::vector<ElfSymbol> symbols_;
    std::map<std::string, uint32_t, std::less<>> by_name_;
    std::vector<std::pair<uint32_t, size_t>> by_address_; // sorted (address, index in symbols_)
};

} // namespace hvsim
