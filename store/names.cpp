/*
 * Rejects a name whose bytes are not valid UTF-8, putting those bytes unchanged into the
 * exception's message.
 */
#include "store/names.hpp"

#include <stdexcept>
#include <string>

#include "store/yaml_encode.hpp"

namespace kivrel {

void require_utf8_name(std::string_view what, std::string_view name) {
    if (!yaml::is_valid_utf8(name)) {
        throw std::runtime_error("Invalid " + std::string(what) + " (not UTF-8): " + std::string(name));
    }
}

}  // namespace kivrel
