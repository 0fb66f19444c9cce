/*
 * Makes file names that differ between processes and between calls: a random 64-bit prefix drawn
 * once per process, then a counter, as 16 hex digits each between a fixed head and tail. The
 * prefix is drawn when the first name is asked for, and again in a forked child. The same head and
 * tail serve to recognise such names later.
 */
#include "kivrel/temporary_name.hpp"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string_view>

#include "store/random.hpp"

namespace kivrel {
namespace {

std::atomic<std::uint64_t> prefix{0};  // 0 until drawn
std::atomic<std::uint64_t> counter{0};

// A forked child shares its parent's prefix and counter: it draws its own.
void forget_prefix() { prefix.store(0); }

std::uint64_t process_prefix() {
    std::uint64_t drawn = prefix.load();
    if (drawn != 0) return drawn;
    static const bool registered = [] { return ::pthread_atfork(nullptr, nullptr, forget_prefix) == 0; }();
    (void)registered;
    unsigned char bytes[8];
    random_bytes(bytes, sizeof bytes);
    for (unsigned char byte : bytes) drawn = (drawn << 8) | byte;
    drawn |= 1;  // never 0, which means "not drawn"
    std::uint64_t expected = 0;
    // When two threads draw at once, the first exchange wins; the loser returns the winner's
    // value, which the failed exchange left in `expected`.
    return prefix.compare_exchange_strong(expected, drawn) ? drawn : expected;
}

constexpr std::string_view name_prefix = ".kivrel-", name_suffix = ".tmp";

void append_hex(std::string& out, std::uint64_t value) {
    static constexpr char hex[] = "0123456789abcdef";
    for (int shift = 60; shift >= 0; shift -= 4) out.push_back(hex[(value >> shift) & 0xf]);
}

}  // namespace

std::string temporary_name() {
    std::string name;
    name.reserve(name_prefix.size() + 32 + name_suffix.size());
    name.append(name_prefix);
    append_hex(name, process_prefix());
    append_hex(name, counter.fetch_add(1));
    name.append(name_suffix);
    return name;
}

bool is_temporary_name(std::string_view name) {
    // The middle is not checked, so the bare .kivrel-.tmp passes too.
    return name.size() >= name_prefix.size() + name_suffix.size() &&
           name.substr(0, name_prefix.size()) == name_prefix &&
           name.substr(name.size() - name_suffix.size()) == name_suffix;
}

}  // namespace kivrel
