#include "kivrel/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace kivrel {
namespace {

void fill_random(unsigned char* bytes, std::size_t count) {
    while (count > 0) {
        ssize_t got = ::getrandom(bytes, count, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(),
                                    "Failed to draw a UUID from getrandom");
        }
        bytes += got;
        count -= static_cast<std::size_t>(got);
    }
}

}  // namespace

std::string uuid_v4() {
    unsigned char bytes[16];
    fill_random(bytes, sizeof bytes);
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // variant 10xx: 8, 9, a or b

    static constexpr char hex[] = "0123456789abcdef";
    std::string text(36, '-');
    std::size_t pos = 0;
    for (std::size_t i = 0; i < sizeof bytes; ++i) {
        if (pos == 8 || pos == 13 || pos == 18 || pos == 23) ++pos;
        text[pos++] = hex[bytes[i] >> 4];
        text[pos++] = hex[bytes[i] & 0x0f];
    }
    return text;
}

}  // namespace kivrel
