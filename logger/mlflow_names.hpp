// MLflow's rules for what kivrel::Run logs, which its client applies when a
// value is logged (mlflow.utils.validation), so that what the store holds
// is what MLflow, and kivrel-sync, take as it is:
// - a key of 1 to 250 characters: letters, digits, "_", "-", ".", ":", "/"
//   and spaces, read as a file name that names no other (no leading or
//   trailing "/", no "//", no "." or ".." component, not starting "..");
// - a value that is UTF-8; a param's at most 6,000 characters, a tag's 8,000:
//   longer ones are cut to that, as MLflow's client cuts them, unless
//   MLFLOW_TRUNCATE_LONG_VALUES is false, when they are refused as it refuses them.
// Characters beyond ASCII are taken as letters here; the Python binding
// holds them to Python's (and so MLflow's) \w.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kivrel {

enum class KeyKind { param, tag, metric };

const char* kind_name(KeyKind kind);

// A key as a message shows it: control characters (a NUL among them, which
// would end the message's text) as \xNN.
std::string shown_key(std::string_view key);

// Throws InvalidValue "Invalid <kind> key '<key>': <why>".
void require_mlflow_key(KeyKind kind, std::string_view key);

// MLflow's rule for a run id (a letter or digit, then up to 255 letters,
// digits, "_" or "-"), which also makes it safe as a folder's name. Throws
// InvalidValue "Invalid run id '<id>': ...".
void require_run_id(const std::string& id);

// The most characters MLflow keeps of a param's and of a tag's value.

// `value` as MLflow's client would log it: itself, or its first `limit`
// characters (UTF-8 code points). Throws InvalidValue for a value that is
// not UTF-8, and for one over the limit when MLFLOW_TRUNCATE_LONG_VALUES is
// false. `cut` tells whether it was cut.
std::string_view mlflow_value(KeyKind kind, std::string_view key, std::string_view value, std::size_t limit,
                              bool& cut);

// The number of UTF-8 code points in a valid UTF-8 text.
std::size_t character_count(std::string_view utf8);

}  // namespace kivrel
