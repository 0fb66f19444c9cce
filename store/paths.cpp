#include "store/paths.hpp"

#include <stdexcept>

namespace kivrel {

std::string join_path(std::string_view a, std::string_view b) {
    std::string path;
    path.reserve(a.size() + 1 + b.size());
    path.append(a).append(1, '/').append(b);
    return path;
}

void require_usable_path(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) {
        throw std::runtime_error("Invalid path: " + std::string(path));
    }
}

}  // namespace kivrel
