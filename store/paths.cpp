#include "store/paths.hpp"

#include <stdexcept>

namespace kivrel {

std::string join_path(std::initializer_list<std::string_view> parts) {
    std::size_t size = parts.size();
    for (std::string_view part : parts) size += part.size();
    std::string path;
    path.reserve(size);
    bool first = true;
    for (std::string_view part : parts) {
        if (!first) path.push_back('/');
        path.append(part);
        first = false;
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
