// Reverses an array of equally sized elements in place, swapping byte by byte from both
// ends towards the middle; an odd count leaves the middle element where it is.

#include "payload/payload.h"

extern "C" void reverse_elements(void *base, uint32_t element_size, uint32_t count) {
    // With no elements the top offset would wrap to element_size * 0xFFFFFFFF.
    if (count == 0)
        return;

    uint8_t *bytes = static_cast<uint8_t *>(base);
    uint32_t low = 0;
    uint32_t high = element_size * (count - 1);
    while (low < high) {
        for (uint32_t i = 0; i < element_size; ++i) {
            const uint8_t b = bytes[low + i];
            bytes[low + i] = bytes[high + i];
            bytes[high + i] = b;
        }
        low += element_size;
        high -= element_size;
    }
}
