// The built image as the system tests see it: its ELF record, its symbols, and the bytes
// it places at an address (zero-initialised data reads as zeros).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "hvsim/engine/elf_image.h"

namespace pagepoke_test {

// Loaded once per test program; a missing or broken image fails every test that asks.
const hvsim::ElfImage &image();

// The address of a symbol of the image; records a failure and gives 0 when it is missing.
uint32_t symbol(std::string_view name);

// `len` bytes of the loaded image from `addr`, as the loader would place them. Records a
// failure for bytes outside every loadable segment.
std::vector<uint8_t> image_bytes(uint32_t addr, size_t len);

template <typename T> T image_value(uint32_t addr) {
    const std::vector<uint8_t> bytes = image_bytes(addr, sizeof(T));
    T value{};
    std::memcpy(&value, bytes.data(), sizeof(T));
    return value;
}

// The whole file, for what only the file shows (the Multiboot header's file offset).
const std::vector<uint8_t> &image_file();

// The line of the first line of `path` (relative to the source tree) that holds `text`
// after the first line holding `after`; 0 (and a failure) when there is none. Assertion
// messages carry line numbers, and the tests read them from the source rather than
// hard-code them.
unsigned source_line(const std::string &path, std::string_view after, std::string_view text);

} // namespace pagepoke_test
