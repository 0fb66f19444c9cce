#include "store/yaml_decode.hpp"

#include <optional>

namespace kivrel::yaml {
namespace {

constexpr std::size_t npos = std::string_view::npos;

bool is_blank(char ch) { return ch == ' ' || ch == '\t'; }

// Length of the YAML line break at text[i] (\r\n, \r, \n, U+0085, U+2028,
// U+2029), or 0. `folded` gets what the break stands for inside a scalar.
std::size_t line_break_at(std::string_view text, std::size_t i, std::string_view& folded) {
    const std::string_view rest = text.substr(i);
    if (rest.substr(0, 2) == "\r\n") return folded = "\n", 2;
    if (rest.substr(0, 1) == "\n" || rest.substr(0, 1) == "\r") return folded = "\n", 1;
    if (rest.substr(0, 2) == "\xc2\x85") return folded = "\n", 2;
    if (rest.substr(0, 3) == "\xe2\x80\xa8" || rest.substr(0, 3) == "\xe2\x80\xa9") {
        return folded = rest.substr(0, 3), 3;
    }
    return 0;
}

// After a line break inside a quoted scalar: skips the indentation of the
// lines that follow and gathers the further (empty-line) breaks.
std::string gather_breaks(std::string_view text, std::size_t& i) {
    std::string breaks;
    for (;;) {
        while (i < text.size() && is_blank(text[i])) ++i;
        std::string_view folded;
        const std::size_t length = line_break_at(text, i, folded);
        if (length == 0) return breaks;
        breaks.append(folded);
        i += length;
    }
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
}

std::optional<std::string_view> simple_escape(char ch) {
    switch (ch) {
        case '0': return std::string_view("\0", 1);
        case 'a': return "\a";
        case 'b': return "\b";
        case 't': case '\t': return "\t";
        case 'n': return "\n";
        case 'v': return "\v";
        case 'f': return "\f";
        case 'r': return "\r";
        case 'e': return "\x1b";
        case ' ': return " ";
        case '"': return "\"";
        case '\\': return "\\";
        case '/': return "/";
        case 'N': return "\xc2\x85";
        case '_': return "\xc2\xa0";
        case 'L': return "\xe2\x80\xa8";
        case 'P': return "\xe2\x80\xa9";
        default: return std::nullopt;
    }
}

// \xXX, \uXXXX, \UXXXXXXXX at text[i] (just past the backslash).
bool take_code_escape(std::string_view text, std::size_t& i, std::string& out) {
    const char kind = text[i];
    const std::size_t width = kind == 'x' ? 2 : kind == 'u' ? 4 : kind == 'U' ? 8 : 0;
    if (width == 0 || i + width >= text.size()) return false;
    char32_t cp = 0;
    for (std::size_t k = 1; k <= width; ++k) {
        const char ch = text[i + k];
        int digit;
        if (ch >= '0' && ch <= '9') digit = ch - '0';
        else if (ch >= 'a' && ch <= 'f') digit = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F') digit = ch - 'A' + 10;
        else return false;
        cp = (cp << 4) | static_cast<char32_t>(digit);
    }
    if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;  // no UTF-8 for these
    append_utf8(out, cp);
    i += width + 1;
    return true;
}

// A flow scalar starting at text[0] with its opening quote.
std::optional<std::string> decode_quoted(std::string_view text) {
    const char quote = text[0];
    const bool is_double = quote == '"';
    std::string out;
    std::size_t i = 1;
    while (i < text.size()) {
        const char ch = text[i];
        std::string_view folded;
        if (ch == quote) {
            if (!is_double && i + 1 < text.size() && text[i + 1] == '\'') {
                out.push_back('\'');
                i += 2;
                continue;
            }
            return out;
        }
        if (is_double && ch == '\\') {
            if (++i >= text.size()) return std::nullopt;
            if (const std::size_t length = line_break_at(text, i, folded)) {
                i += length;  // an escaped line break joins the lines with nothing between
                out.append(gather_breaks(text, i));
            } else if (const auto escaped = simple_escape(text[i])) {
                out.append(*escaped);
                ++i;
            } else if (!take_code_escape(text, i, out)) {
                return std::nullopt;
            }
            continue;
        }
        if (is_blank(ch)) {
            std::size_t end = i;
            while (end < text.size() && is_blank(text[end])) ++end;
            if (line_break_at(text, end, folded) == 0) out.append(text.substr(i, end - i));
            i = end;  // white space before a line break is folded away with it
            continue;
        }
        if (const std::size_t length = line_break_at(text, i, folded)) {
            i += length;
            const std::string breaks = gather_breaks(text, i);
            if (folded != "\n") {
                out.append(folded);
            } else if (breaks.empty()) {
                out.push_back(' ');
            }
            out.append(breaks);
            continue;
        }
        out.push_back(ch);
        ++i;
    }
    return std::nullopt;
}

std::string_view trim(std::string_view line) {
    while (!line.empty() && (is_blank(line.front()) || line.front() == '\r')) line.remove_prefix(1);
    while (!line.empty() && (is_blank(line.back()) || line.back() == '\r')) line.remove_suffix(1);
    return line;
}

// Calls `visit(line)` for each line of `text`; stops when it returns false.
template <class Visit>
void for_each_line(std::string_view text, Visit&& visit) {
    while (!text.empty()) {
        const std::size_t eol = text.find('\n');
        if (!visit(text.substr(0, eol))) return;
        if (eol == npos) return;
        text.remove_prefix(eol + 1);
    }
}

// Does a plain value go on after its first line (`rest` follows that line)?
bool continues(std::string_view rest) {
    bool result = false;
    for_each_line(rest, [&](std::string_view line) {
        if (trim(line).empty()) return true;  // empty lines may sit inside a folded value
        result = is_blank(line.front()) && trim(line).front() != '#';
        return false;
    });
    return result;
}

// A plain value over several lines: each line trimmed, a single line break
// read as a space, n empty lines as n line feeds.
std::string fold_plain(std::string_view first, std::string_view rest) {
    std::string out(trim(first));
    std::size_t empty_lines = 0;
    for_each_line(rest, [&](std::string_view line) {
        const std::string_view content = trim(line);
        if (content.empty()) {
            ++empty_lines;
            return true;
        }
        if (!is_blank(line.front()) || content.front() == '#') return false;
        if (empty_lines == 0) {
            out.push_back(' ');
        } else {
            out.append(empty_lines, '\n');
        }
        out.append(content);
        empty_lines = 0;
        return true;
    });
    return out;
}

}  // namespace

std::string decode_scalar(std::string_view text) {
    const std::size_t eol = text.find('\n');
    const std::string_view first = text.substr(0, eol);
    if (!first.empty() && (first.front() == '\'' || first.front() == '"')) {
        if (auto decoded = decode_quoted(text)) return std::move(*decoded);
        return std::string(first);
    }
    if (eol == npos) return std::string(first);
    const std::string_view rest = text.substr(eol + 1);
    if (!continues(rest)) return std::string(first);
    return fold_plain(first, rest);
}

bool value_is_closed(std::string_view after_line) {
    bool closed = false;
    for_each_line(after_line, [&](std::string_view line) {
        if (!line.empty() && !is_blank(line.front()) && line.front() != '\r') {
            closed = true;
            return false;
        }
        return true;
    });
    // Its first character is enough: a partial last line counts too.
    return closed;
}

}  // namespace kivrel::yaml
