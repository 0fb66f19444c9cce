// libFuzzer target: the meta.yaml value reader on any bytes, and the writer
// against the reader: for any UTF-8 text, the one line we write decodes back
// to exactly that text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "store/yaml_decode.hpp"
#include "store/yaml_encode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)kivrel::yaml::decode_scalar(text);
    (void)kivrel::yaml::value_is_closed(text);

    if (kivrel::yaml::is_valid_utf8(text)) {
        const std::string line = kivrel::yaml::encode_scalar(text) + "\n";
        if (line.find('\n') != line.size() - 1) std::abort();  // one line, always
        if (kivrel::yaml::decode_scalar(line) != text) std::abort();
        const std::string quoted = kivrel::yaml::encode_quoted_scalar(text) + "\n";
        if (kivrel::yaml::decode_scalar(quoted) != text) std::abort();
    }
    return 0;
}
