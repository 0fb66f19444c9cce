#include "logger/keys.hpp"

#include <stdexcept>
#include <string>

namespace kivrel {
namespace {

bool has_parent_component(std::string_view key) {
    for (std::size_t start = 0;;) {
        const std::size_t slash = key.find('/', start);
        if (key.substr(start, slash - start) == "..") return true;
        if (slash == std::string_view::npos) return false;
        start = slash + 1;
    }
}

}  // namespace

void require_valid_key(std::string_view key) {
    if (key.find('\0') != std::string_view::npos || has_parent_component(key)) {
        throw std::runtime_error("Invalid key: " + std::string(key));
    }
}

}  // namespace kivrel
