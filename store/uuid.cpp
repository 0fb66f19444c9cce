/*
 * Draws 16 random bytes, overwrites the six version and variant bits, and writes the rest out as a
 * 36-character lower-case id.
 */
#include "kivrel/uuid.hpp"

#include "store/random.hpp"

namespace kivrel {

std::string uuid_v4() {
    unsigned char bytes[16];
    random_bytes(bytes, sizeof bytes);
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // variant 10xx: 8, 9, a or b

    static constexpr char hex[] = "0123456789abcdef";
    std::string text(36, '-');
    std::size_t pos = 0;
    for (std::size_t i = 0; i < sizeof bytes; ++i) {
        // The text starts as all dashes, so a skipped position keeps its own: after bytes 4, 6, 8
        // and 10, giving 8-4-4-4-12 digits.
        if (pos == 8 || pos == 13 || pos == 18 || pos == 23) ++pos;
        text[pos++] = hex[bytes[i] >> 4];
        text[pos++] = hex[bytes[i] & 0x0f];
    }
    return text;
}

}  // namespace kivrel
