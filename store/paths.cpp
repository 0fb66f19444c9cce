#include "store/paths.hpp"

#include <cstring>
#include <stdexcept>

namespace kivrel {

std::string join_path(std::initializer_list<std::string_view> parts) {
    if (parts.size() == 0) return std::string();
    std::size_t size = parts.size() - 1;
    for (std::string_view part : parts) size += part.size();
    // Made at its final size, filled with the separator, and the parts copied
    // in between: a metric's path is joined on every log_metric, and growing
    // the text part by part cost more (in libc++ especially) than the copies.
    std::string path(size, '/');
    std::size_t at = 0;
    for (std::string_view part : parts) {
        if (!part.empty()) std::memcpy(path.data() + at, part.data(), part.size());
        at += part.size() + 1;
    }
    return path;
}

void require_usable_path(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) {
        throw std::runtime_error("Invalid path: " + std::string(path));
    }
}

void require_store_root(std::string_view logging_dir) {
    if (logging_dir.empty()) throw std::runtime_error("Invalid path: ");
    require_usable_path(logging_dir);
}

}  // namespace kivrel
