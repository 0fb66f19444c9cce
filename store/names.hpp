// Names of experiments and runs, as they go into meta.yaml.
#pragma once

#include <string_view>

namespace kivrel {

// MLflow reads meta.yaml as UTF-8: one name that is not makes its
// search_experiments fail for the whole store. Throws runtime_error
// "Invalid <what> (not UTF-8): " + name, `what` being "experiment name" or
// "run name" (bytes that aren't UTF-8 reach Python as \xNN).
void require_utf8_name(std::string_view what, std::string_view name);

}  // namespace kivrel
