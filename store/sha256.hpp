// SHA-256 (FIPS 180-4), for ids derived from a text that must be the same
// on every host and in every language that derives them (a job's run id:
// Python's hashlib gives the same digest). Hand-written: one function of a
// hundred lines, where a crypto library would be a dependency of every
// wheel; its digests are checked against hashlib's by the tests.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kivrel {

std::array<std::uint8_t, 32> sha256(std::string_view data);

// The digest's first `length` bytes as lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data, std::size_t length = 32);

}  // namespace kivrel
