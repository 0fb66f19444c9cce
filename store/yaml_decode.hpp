// Reading a meta.yaml value back the way a YAML reader would (the writer of
// these values is yaml_encode), for the values
// MLflow's writer and ours produce: plain, single- or double-quoted, and
// continued over indented lines when the writer wrapped a long one.
#pragma once

#include <string>
#include <string_view>

namespace kivrel::yaml {

// Decodes a block-mapping value. `text` starts right after "key: " and runs
// to the end of what was read of the file. A plain value that does not go on
// past its line is the rest of the line exactly (nothing trimmed, a carriage
// return kept). A quoted value is unquoted, unescaped and folded; anything
// after its closing quote is not part of it. A value continued on indented
// lines is folded as YAML folds it. A quoted value that never closes, or holds
// a bad escape, is taken as the rest of its line.
std::string decode_scalar(std::string_view text);

// True when `after_line` (what follows the value's first line feed) already
// holds the line that ends the value: one that starts at column 0 with
// something other than white space. Until then a wrapped value may go on.
bool value_is_closed(std::string_view after_line);

}  // namespace kivrel::yaml
