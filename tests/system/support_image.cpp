/*
 * Serves the built image to the tests from two function-local statics, the raw file and the parsed
 * ELF record, each filled on first use and then shared. Symbol lookups and reads by address both
 * go through the parsed record. Problems are recorded as gtest failures while a fallback value is
 * returned, so callers carry on.
 */
#include "support_image.h"

#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

namespace pagepoke_test {

const std::vector<uint8_t> &image_file() {
    static const std::vector<uint8_t> file = [] {
        std::ifstream in(PAGEPOKE_IMAGE_PATH, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }();
    return file;
}

const hvsim::ElfImage &image() {
    static const std::unique_ptr<hvsim::ElfImage> loaded =
        []() -> std::unique_ptr<hvsim::ElfImage> {
        try {
            return std::make_unique<hvsim::ElfImage>(
                hvsim::ElfImage::load_file(PAGEPOKE_IMAGE_PATH));
        } catch (const std::exception &e) {
            // Caught here so that the static still finishes initialising; an escaping exception
            // would make the next call load again.
            ADD_FAILURE() << e.what();
            return std::make_unique<hvsim::ElfImage>();
        }
    }();
    return *loaded;
}

uint32_t symbol(std::string_view name) {
    const std::optional<uint32_t> address = image().symbol(name);
    if (!address) {
        ADD_FAILURE() << "the image has no symbol " << name;
        return 0;
    }
    return *address;
}

std::vector<uint8_t> image_bytes(uint32_t addr, size_t len) {
    std::vector<uint8_t> out(len);
    for (size_t i = 0; i < len; ++i) {
        // In 64 bits the sum cannot wrap: 0xFFFFFFFF + 1 stays above every 32-bit address instead
        // of becoming 0.
        const uint64_t a = uint64_t(addr) + i;
        bool found = false;
        for (const hvsim::ElfSegment &seg : image().segments()) {
            if (a >= seg.vaddr && a < uint64_t(seg.vaddr) + seg.memsz) {
                const uint64_t off = a - seg.vaddr;
                // Past the file's bytes but within memsz lies zero-initialised data: with 0x10
                // bytes and memsz 0x18, offset 0x12 reads 0.
                out[i] = off < seg.bytes.size() ? seg.bytes[off] : 0;
                found = true;
                break;
            }
        }
        if (!found) {
            ADD_FAILURE() << "address 0x" << std::hex << a << " lies in no loadable segment";
            // Still `len` bytes long, so image_value can copy from it.
            return out;
        }
    }
    return out;
}

unsigned source_line(const std::string &path, std::string_view after, std::string_view text) {
    std::ifstream in(std::string(PAGEPOKE_SOURCE_DIR) + "/" + path);
    std::string line;
    bool seen_after = after.empty();
    for (unsigned number = 1; std::getline(in, line); ++number) {
        // The line holding `after` is not itself searched for `text`.
        if (!seen_after)
            seen_after = line.find(after) != std::string::npos;
        else if (line.find(text) != std::string::npos)
            return number;
    }
    ADD_FAILURE() << path << " has no line holding " << text << " after " << after;
    return 0;
}

} // namespace pagepoke_test
