// Writing texts into meta.yaml so that a YAML reader (MLflow reads these files
// with PyYAML's safe loader) gives back exactly the text. The reader of the
// same values is yaml_decode.
#pragma once

#include <string>
#include <string_view>

namespace kivrel::yaml {

bool is_valid_utf8(std::string_view text);

// The text as one YAML scalar on one line: plain where that loads as this
// very string under YAML 1.1 and 1.2 readers (so ordinary names stay byte for
// byte), else single-quoted, or double-quoted with escapes when it holds a
// line break or other non-printable character. A text that is not UTF-8
// cannot be YAML at all and is written unchanged.
std::string encode_scalar(std::string_view text);

// Like encode_scalar(), but never plain: for fields that the format always quotes.
std::string encode_quoted_scalar(std::string_view text);

}  // namespace kivrel::yaml
