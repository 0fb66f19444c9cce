#include "logger/keys.hpp"

#include <stdexcept>
#include <string>

namespace kivrel {
namespace {

bool is_parent_component(std::string_view component) { return component == ".."; }

// One pass over the key, which is checked on every call: a NUL anywhere, or
// a ".." between slashes (or at either end).
bool is_unsafe_key(std::string_view key) {
    std::size_t component_start = 0;
    for (std::size_t i = 0; i < key.size(); ++i) {
        if (key[i] == '\0') return true;
        if (key[i] == '/') {
            if (is_parent_component(key.substr(component_start, i - component_start))) return true;
            component_start = i + 1;
        }
    }
    return is_parent_component(key.substr(component_start));
}

}  // namespace

void require_valid_key(std::string_view key) {
    if (is_unsafe_key(key)) throw std::runtime_error("Invalid key: " + std::string(key));
}

}  // namespace kivrel
