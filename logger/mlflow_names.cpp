/*
 * Checks keys, run ids and values against MLflow's limits before they are stored. Bad keys and ids
 * throw InvalidValue with the offending text made printable by shown_key, while an overlong value
 * is normally shortened and reported through a flag. Lengths are counted in code points, with the
 * byte length used first as a cheap upper bound. The functions share no state, and only
 * mlflow_value reads the environment.
 */
#include "logger/mlflow_names.hpp"

#include <cstdlib>
#include <strings.h>

#include "kivrel/errors.hpp"
#include "store/yaml_encode.hpp"

namespace kivrel {
namespace {

// In characters, not bytes.
constexpr std::size_t max_key = 250;

[[noreturn]] void refuse(KeyKind kind, std::string_view key, const std::string& why) {
    throw InvalidValue("Invalid " + std::string(kind_name(kind)) + " key '" + shown_key(key) + "': " + why);
}

// Covers ASCII only; the caller sorts out bytes from 0x80 up before asking.
bool is_allowed_ascii(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == ':' || c == '/' || c == ' ';
}

// posixpath.normpath(key), which MLflow compares the key with.
std::string normalised(std::string_view key) {
    // Built without the leading slash, which is put back at the end. "a/./b/../c" grows as "a",
    // "a/b", back to "a", then "a/c".
    std::string out;
    std::size_t kept = 0;  // components in `out`
    const bool absolute = !key.empty() && key[0] == '/';
    std::size_t start = 0;
    while (start <= key.size()) {
        std::size_t slash = key.find('/', start);
        if (slash == std::string_view::npos) slash = key.size();
        const std::string_view part = key.substr(start, slash - start);
        if (part.empty() || part == ".") {
        } else if (part == ".." && kept > 0 && out.substr(out.rfind('/') + 1) != "..") {
            // Drops the last component: "a/b" becomes "a", and "a", which has no slash, becomes
            // empty. A kept ".." is never dropped this way, so "../.." stays whole.
            const std::size_t cut = out.rfind('/');
            out.erase(cut == std::string::npos ? 0 : cut);
            --kept;
        } else if (part == ".." && absolute) {
        } else {
            // An ordinary name, or a ".." with nothing before it to cancel, as in the relative
            // "../a".
            if (!out.empty()) out += '/';
            out += part;
            ++kept;
        }
        start = slash + 1;
    }
    if (absolute) out.insert(0, "/");
    // A key whose components cancel out, such as "a/..", reads as the current folder.
    return out.empty() ? "." : out;
}

}  // namespace

// Control bytes are written as hex, so a newline shows as \x0a and can't break up an error
// message. Bytes from 0x80 up pass through, which keeps UTF-8 text readable.
std::string shown_key(std::string_view key) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string shown;
    shown.reserve(key.size());
    for (const char c : key) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            shown += "\\x";
            shown += hex[byte >> 4];
            shown += hex[byte & 0xf];
        } else {
            shown += c;
        }
    }
    return shown;
}

const char* kind_name(KeyKind kind) {
    switch (kind) {
        case KeyKind::param: return "param";
        case KeyKind::tag: return "tag";
        case KeyKind::metric: return "metric";
    }
    return "param";
}

std::size_t character_count(std::string_view utf8) {
    std::size_t count = 0;
    // Continuation bytes, 10xxxxxx, are not counted: "é" is 0xC3 0xA9 and counts once. The result
    // is a character count only for valid UTF-8.
    for (const char c : utf8) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

void require_mlflow_key(KeyKind kind, std::string_view key) {
    // Must come first, since front() and back() below need at least one character.
    if (key.empty()) refuse(kind, key, "a key can't be empty");
    bool ascii = true;
    for (const char c : key) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) {
            // A non-ASCII byte is not judged alone; the key is checked as a whole for valid UTF-8
            // after the loop.
            ascii = false;
        } else if (!is_allowed_ascii(byte)) {
            refuse(kind, key, "MLflow's keys hold only letters, digits, spaces and the characters _ - . : /");
        }
    }
    if (!ascii && !yaml::is_valid_utf8(key)) refuse(kind, key, "not UTF-8");
    // Characters never outnumber bytes, so the count runs only for keys over 250 bytes. A key of
    // 251 bytes with one two-byte character has 250 characters and passes.
    if (key.size() > max_key && (ascii ? key.size() : character_count(key)) > max_key) {
        refuse(kind, key, std::to_string(ascii ? key.size() : character_count(key)) +
                              " characters, over MLflow's limit of 250");
    }
    // A fast look first: most keys have no "/" next to another or a ".".
    const bool simple = key.front() != '/' && key.back() != '/' && key.find("//") == std::string_view::npos &&
                        key.find('.') == std::string_view::npos;
    // With no outer slash, no double slash and no dot, normalising would change nothing, so the
    // string it builds is saved.
    if (simple) return;
    const std::string read_as = normalised(key);
    // "a//b" fails because it reads as "a/b". The other tests catch keys that normalising leaves
    // as they are: ".", "/a", "../a" and also "..a".
    if (read_as != key || read_as == "." || key.substr(0, 2) == ".." || key.front() == '/') {
        refuse(kind, key, "MLflow reads keys as file names, and this one would be read as '" + read_as + "'");
    }
}

// Slashes and dots are refused, so an id stays a single path component and can't be "..".
void require_run_id(const std::string& id) {
    const auto fine = [](char c, bool first) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               (!first && (c == '_' || c == '-'));
    };
    bool ok = !id.empty() && id.size() <= 256;
    for (std::size_t i = 0; ok && i < id.size(); ++i) ok = fine(id[i], i == 0);
    if (!ok) {
        throw InvalidValue("Invalid run id '" + shown_key(id) +
                           "': MLflow's run ids are a letter or digit, then up to 255 letters, digits, _ or -");
    }
}

// The result is a view into `value`, so the caller must keep that text alive. `cut` is set on each
// normal return and tells whether the end was dropped.
std::string_view mlflow_value(KeyKind kind, std::string_view key, std::string_view value, std::size_t limit,
                              bool& cut) {
    cut = false;
    if (!yaml::is_valid_utf8(value)) {
        throw InvalidValue("Invalid " + std::string(kind_name(kind)) + " value for '" + shown_key(key) +
                           "': not UTF-8, which MLflow can't hold");
    }
    // Again the byte length settles the common case without counting.
    if (value.size() <= limit) return value;
    const std::size_t characters = character_count(value);
    if (characters <= limit) return value;
    const char* setting = std::getenv("MLFLOW_TRUNCATE_LONG_VALUES");
    // Shortening is the default: an unset variable or another value allows it, and only "false" in
    // any case, or "0", turns it into an error.
    if (setting != nullptr && (strcasecmp(setting, "false") == 0 || std::string_view(setting) == "0")) {
        throw InvalidValue("Invalid " + std::string(kind_name(kind)) + " value for '" + shown_key(key) + "': " +
                           std::to_string(characters) + " characters, over MLflow's limit of " +
                           std::to_string(limit) + " (and MLFLOW_TRUNCATE_LONG_VALUES is false)");
    }
    // The first `limit` code points, as Python's value[:limit].
    std::size_t seen = 0, end = 0;
    for (; end < value.size(); ++end) {
        // Stops at the first byte of the character after the limit, so no character is split. With
        // limit 1, "éa" passes both bytes of "é" and stops at "a" with end 2.
        if ((static_cast<unsigned char>(value[end]) & 0xC0) != 0x80 && seen++ == limit) break;
    }
    cut = true;
    return value.substr(0, end);
}

}  // namespace kivrel
