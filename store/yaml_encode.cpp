/*
 * Picks the least quoted YAML form that still reads back as the same string. encode_scalar lets
 * text that is not UTF-8 through, then asks is_plain_safe, and otherwise falls back to
 * encode_quoted_scalar, which chooses the kind of quotes by has_unprintable. code_point_at is the
 * one decoder under the validity test, the printability test and the double-quoted writer, so they
 * agree on where a character starts. The type tests run small grammars over a Cursor: a needless
 * match there costs a pair of quotes, while a missed one would let a name load as a number, date
 * or boolean.
 */
#include "store/yaml_encode.hpp"

#include <cstdint>

namespace kivrel::yaml {
namespace {

// The code point that starts at text[i]. An invalid or cut sequence is one
// byte with no code point, so every loop over a text moves on by at least one
// byte and never reads a code point that was not decoded.
struct CodePoint {
    char32_t value = 0;
    std::size_t length = 1;
    bool valid = false;
};

// Needs i < text.size(). The lead byte gives the length and the top bits, and each continuation
// byte adds six more: E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC. `min` is the smallest
// value that needs that length.
CodePoint code_point_at(std::string_view text, std::size_t i) {
    // Plain char may be signed: without the cast a byte such as 0xE2 would be negative, pass the
    // `< 0x80` test and be taken for ASCII.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length;
    char32_t cp;
    char32_t min;
    if (lead < 0x80) {
        return {lead, 1, true};
    } else if ((lead & 0xe0) == 0xc0) {
        length = 2, cp = lead & 0x1f, min = 0x80;
    } else if ((lead & 0xf0) == 0xe0) {
        length = 3, cp = lead & 0x0f, min = 0x800;
    } else if ((lead & 0xf8) == 0xf0) {
        length = 4, cp = lead & 0x07, min = 0x10000;
    } else {
        return {};
    }
    if (i + length > text.size()) return {};
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xc0) != 0x80) return {};
        cp = (cp << 6) | (byte(i + k) & 0x3f);
    }
    // Turns down overlong forms (C0 80 gives 0, below its minimum of 0x80), values past the last
    // Unicode code point, and surrogates, which UTF-8 may not hold.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return {};
    return {cp, length, true};
}

// Characters a YAML stream may not hold raw (the reader rejects them) or that
// it reads as line breaks or a byte-order mark. Tab is among them: a plain
// scalar ends at a tab, so it is written escaped.
bool needs_escape(char32_t cp) {
    return cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 ||
           cp == 0x2029 || cp == 0xfeff || cp == 0xfffe || cp == 0xffff;
}

bool has_unprintable(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const CodePoint cp = code_point_at(text, i);
        if (!cp.valid || needs_escape(cp.value)) return true;
        i += cp.length;
    }
    return false;
}

// A forward-only matcher for the short grammars of YAML's implicit types.
class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}
    bool done() const { return pos_ == text_.size(); }
    // False at the end of the text, so take() fails there without moving.
    bool peek(std::string_view set) const {
        return !done() && set.find(text_[pos_]) != std::string_view::npos;
    }
    bool take(std::string_view set) {
        if (!peek(set)) return false;
        ++pos_;
        return true;
    }
    // Zero is a normal result, not a failure; a caller that needs at least one character compares
    // the count.
    std::size_t take_all(std::string_view set) {
        std::size_t n = 0;
        while (take(set)) ++n;
        return n;
    }
    // Near the end substr() comes out shorter than `word` and compares unequal; a failed match
    // consumes nothing.
    bool take_word(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

private:
    std::string_view text_;
    // Stays at or below text_.size(), since it moves only past characters already matched;
    // substr(pos_) would throw beyond that.
    std::size_t pos_ = 0;
};

constexpr std::string_view digits = "0123456789";
constexpr std::string_view digits_ = "0123456789_";

// ":" [0-5]?[0-9], one or more times (YAML 1.1 base-60 numbers).
bool take_sexagesimal_groups(Cursor& c) {
    std::size_t groups = 0;
    while (c.take(":")) {
        // A first digit of 0 to 5 may have a second one after it, while 6 to 9 stands alone. In
        // ":75" the 7 is taken and the 5 stays, so the caller's next step or done() turns the text
        // down.
        if (c.peek("012345")) {
            c.take(digits);
            c.take(digits);
        } else if (!c.take(digits)) {
            return false;
        }
        ++groups;
    }
    return groups > 0;
}

// The exponent is optional: without an e or E nothing is consumed and the answer is true. Once the
// letter is taken digits must follow, so "1.5e" fails.
bool take_exponent(Cursor& c, bool sign_required) {
    if (!c.take("eE")) return true;
    if (!c.take("+-") && sign_required) return false;
    return c.take_all(digits) > 0;
}

// Each alternative starts again with a fresh Cursor, because a failed one may have stopped
// partway. done() makes the match cover the whole text, so "12ab" is no integer.
bool is_int(std::string_view text) {
    const auto alt = [&](auto&& body) {
        Cursor c(text);
        c.take("+-");
        return body(c) && c.done();
    };
    // 1.1: 0b1010, 0x1F, 017, 1_000, 190:20:30; 1.2: 0o17, 09.
    return alt([](Cursor& c) { return c.take_word("0b") && c.take_all("01_") > 0; }) ||
           alt([](Cursor& c) { return c.take_word("0x") && c.take_all("0123456789abcdefABCDEF_") > 0; }) ||
           alt([](Cursor& c) { return c.take_word("0o") && c.take_all("01234567") > 0; }) ||
           alt([](Cursor& c) { return c.take(digits) && (c.take_all(digits_), true); }) ||
           alt([](Cursor& c) {
               return c.take("123456789") && (c.take_all(digits_), true) && take_sexagesimal_groups(c);
           });
}

bool is_float(std::string_view text) {
    const auto alt = [&](auto&& body) {
        Cursor c(text);
        c.take("+-");
        return body(c) && c.done();
    };
    // 1.1: 1.5, 1., 1.5e+3, .5, 1_000.5; 1.2: 1e3, 1.5E-3, .5e3.
    return alt([](Cursor& c) {
               const std::size_t whole = c.peek(digits) ? c.take_all(digits_) : 0;
               const bool point = c.take(".");
               const std::size_t fraction = point ? c.take_all(digits_) : 0;
               // A lone "." has no digits on either side and is no number.
               if (whole == 0 && fraction == 0) return false;
               // Digits with neither point nor exponent, such as "12", are left to is_int; "1e3"
               // goes on with whole = 1 and no point.
               if (!point && !c.peek("eE")) return false;
               return take_exponent(c, false);
           }) ||
           alt([](Cursor& c) {
               return c.take(digits) && (c.take_all(digits_), true) && take_sexagesimal_groups(c) &&
                      c.take(".") && (c.take_all(digits_), true);
           }) ||
           alt([](Cursor& c) {
               return c.take(".") && (c.take_word("inf") || c.take_word("Inf") || c.take_word("INF") ||
                                      c.take_word("nan") || c.take_word("NaN") || c.take_word("NAN"));
           });
}

// Stops at `max` without looking further: in "20240-01-01" four digits are taken and the 0 left
// over makes the caller's take("-") fail.
bool take_digits(Cursor& c, std::size_t min, std::size_t max) {
    std::size_t n = 0;
    while (n < max && c.take(digits)) ++n;
    return n >= min;
}

// Walks the text once, with no alternatives to retry: "2024-01-02 03:04:05.5 +01:00" goes through
// date, blanks, time, fraction, blanks, sign, zone hour and zone minutes. Ranges are not checked,
// so month 99 matches too.
bool is_timestamp(std::string_view text) {
    Cursor c(text);
    if (!take_digits(c, 4, 4) || !c.take("-") || !take_digits(c, 1, 2) || !c.take("-") ||
        !take_digits(c, 1, 2)) {
        return false;
    }
    if (c.done()) return true;  // a date alone; 2024-1-1 is caught too, harmlessly
    if (!c.take("Tt") && c.take_all(" \t") == 0) return false;
    if (!take_digits(c, 1, 2) || !c.take(":") || !take_digits(c, 2, 2) || !c.take(":") ||
        !take_digits(c, 2, 2)) {
        return false;
    }
    if (c.take(".")) c.take_all(digits);
    c.take_all(" \t");
    if (c.take("Z")) return c.done();
    if (c.take("+-")) {
        if (!take_digits(c, 1, 2)) return false;
        if (c.take(":") && !take_digits(c, 2, 2)) return false;
    }
    return c.done();
}

bool is_special_word(std::string_view text) {
    // YAML 1.1 booleans (y and n included: some 1.1 readers take them), nulls,
    // the merge key and the value key.
    static constexpr std::string_view words[] = {
        "y",     "Y",     "yes",   "Yes", "YES", "n",    "N",    "no",   "No",   "NO",
        "true",  "True",  "TRUE",  "false", "False", "FALSE", "on",  "On",   "ON",   "off",
        "Off",   "OFF",   "null",  "Null",  "NULL",  "~",     "<<",  "="};
    for (std::string_view word : words) {
        if (text == word) return true;
    }
    return false;
}

// The text must not be empty, since front() is read. The numeric and timestamp grammars start with
// a sign, a point or a digit, so other texts skip all three matchers.
bool resolves_to_other_type(std::string_view text) {
    if (is_special_word(text)) return true;
    const char first = text.front();
    if (std::string_view("+-.0123456789").find(first) == std::string_view::npos) return false;
    return is_int(text) || is_float(text) || is_timestamp(text);
}

std::string single_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('\'');
    for (char ch : text) {
        // A doubled quote is the only escape inside single quotes: it's becomes 'it''s'.
        if (ch == '\'') out.push_back('\'');
        out.push_back(ch);
    }
    out.push_back('\'');
    return out;
}

// Writes exactly `width` digits, highest first, and drops bits above them, so `cp` must fit. For
// 0x7F and width 2 the shifts are 4 and 0, giving \x7F.
void append_hex(std::string& out, char prefix, char32_t cp, int width) {
    static constexpr char hex[] = "0123456789ABCDEF";
    out.push_back('\\');
    out.push_back(prefix);
    for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) out.push_back(hex[(cp >> shift) & 0xf]);
}

std::string double_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    out.push_back('"');
    for (std::size_t i = 0; i < text.size();) {
        const CodePoint code_point = code_point_at(text, i);
        const std::size_t length = code_point.length;
        const char32_t cp = code_point.value;
        const char* escape = nullptr;
        if (!code_point.valid) {
            // Not UTF-8, so no YAML escape can stand for it: the byte goes as it is.
            out.append(text.substr(i, length));
            i += length;
            continue;
        }
        switch (cp) {
            case 0x00: escape = "\\0"; break;
            case 0x07: escape = "\\a"; break;
            case 0x08: escape = "\\b"; break;
            case 0x09: escape = "\\t"; break;
            case 0x0a: escape = "\\n"; break;
            case 0x0b: escape = "\\v"; break;
            case 0x0c: escape = "\\f"; break;
            case 0x0d: escape = "\\r"; break;
            case 0x1b: escape = "\\e"; break;
            // The quote and the backslash are printable, so needs_escape would let them pass; raw,
            // one would end the scalar and the other start an escape.
            case 0x22: escape = "\\\""; break;
            case 0x5c: escape = "\\\\"; break;
            case 0x85: escape = "\\N"; break;
            case 0x2028: escape = "\\L"; break;
            case 0x2029: escape = "\\P"; break;
            default: break;
        }
        if (escape != nullptr) {
            out.append(escape);
        } else if (needs_escape(cp)) {
            // Above 0xff only U+FEFF, U+FFFE and U+FFFF get here, as the switch has dealt with
            // U+2028 and U+2029, so four digits are enough.
            if (cp <= 0xff) {
                append_hex(out, 'x', cp, 2);
            } else {
                append_hex(out, 'u', cp, 4);
            }
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    out.push_back('"');
    return out;
}

bool is_plain_safe(std::string_view text) {
    // The empty test has to come first: front() and back() below, and front() in
    // resolves_to_other_type, need a character to read.
    if (text.empty() || !is_valid_utf8(text) || has_unprintable(text)) return false;
    // A reader drops spaces around a plain scalar, and a colon at the end would make the text look
    // like a mapping key.
    if (text.front() == ' ' || text.back() == ' ' || text.back() == ':') return false;
    if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(text.front()) != std::string_view::npos) {
        return false;
    }
    // ": " would start a mapping value and " #" a comment, so "a: b" and "a #1" get quotes while
    // "a:b" and "a#1" can stay plain.
    if (text.find(": ") != std::string_view::npos || text.find(" #") != std::string_view::npos) {
        return false;
    }
    return !resolves_to_other_type(text);
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const CodePoint cp = code_point_at(text, i);
        if (!cp.valid) return false;
        i += cp.length;
    }
    return true;
}

std::string encode_quoted_scalar(std::string_view text) {
    // has_unprintable is also true for bytes that don't decode, so without this line such a text
    // would go to double_quoted.
    if (!is_valid_utf8(text)) return single_quoted(text);
    return has_unprintable(text) ? double_quoted(text) : single_quoted(text);
}

std::string encode_scalar(std::string_view text) {
    // Has to come before the plain test, which fails for such a text and would send it on to be
    // quoted.
    if (!is_valid_utf8(text)) return std::string(text);
    if (is_plain_safe(text)) return std::string(text);
    return encode_quoted_scalar(text);
}

}  // namespace kivrel::yaml
