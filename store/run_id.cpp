/*
 * Builds a 32-character lowercase hex id from six bytes of millisecond clock and ten random bytes,
 * then passes it through a step that keeps an id from being digits alone.
 */
#include "kivrel/run_id.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "store/random.hpp"

namespace kivrel {

std::string draw_run_id() {
    unsigned char bytes[16];
    random_bytes(bytes + 6, sizeof bytes - 6);
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    // Highest byte first: bytes[0] takes bits 40 to 47 of the time, bytes[5] the lowest eight.
    for (int i = 0; i < 6; ++i) bytes[i] = static_cast<unsigned char>(ms >> (8 * (5 - i)));
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x70);  // version 7
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // variant 10xx

    static constexpr char hex[] = "0123456789abcdef";
    std::string text(32, '0');
    for (std::size_t i = 0; i < sizeof bytes; ++i) {
        text[2 * i] = hex[bytes[i] >> 4];
        text[2 * i + 1] = hex[bytes[i] & 0x0f];
    }
    return as_text_run_id(std::move(text));
}

std::string as_text_run_id(std::string hex) {
    const bool digits_only =
        !hex.empty() && std::all_of(hex.begin(), hex.end(), [](char c) { return c >= '0' && c <= '9'; });
    // '7' becomes 'b', since 7 % 6 is 1; an empty id passes unchanged.
    if (digits_only) hex[0] = static_cast<char>('a' + (hex[0] - '0') % 6);
    return hex;
}

}  // namespace kivrel
