// Numbers stored most significant byte first, as PNG chunks and ICC
// profiles store them.
#pragma once

#include <cstdint>

namespace thumb {

inline uint32_t BigEndian32(const unsigned char* bytes) {
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | uint32_t{bytes[3]};
}

}  // namespace thumb
