/*
 * Feeds decode_scalar the file text that follows a key and compares the decoded name, one
 * parameter table per scalar style: plain, quoted, wrapped and broken. The input may run on into
 * later keys, so the decoder must find the value's end itself. value_is_closed is checked
 * separately on whether the text read so far settles that end.
 */
#include <gtest/gtest.h>

#include "store/yaml_decode.hpp"

namespace {

struct Case {
    std::string after_key;  // the file from just after "name: "
    std::string name;
};

class DecodeMappingValue : public testing::TestWithParam<Case> {};

TEST_P(DecodeMappingValue, ReadsTheName) {
    EXPECT_EQ(kivrel::yaml::decode_scalar(GetParam().after_key), GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(
    PlainValuesAreTheRestOfTheLine, DecodeMappingValue,
    testing::Values(Case{"demo\n", "demo"}, Case{"demo", "demo"}, Case{"demo\r\n", "demo\r"},
                    Case{" lead \n", " lead "}, Case{"\n", ""}, Case{"demo\nnext: 1\n", "demo"},
                    Case{"a\n\nnext: 1\n", "a"}));

// The explicit length 19 keeps the expected string whole, since its first byte is NUL and would
// otherwise end it.
INSTANTIATE_TEST_SUITE_P(
    QuotedValuesAreUnquoted, DecodeMappingValue,
    testing::Values(Case{"'a: b'\n", "a: b"}, Case{"'it''s'\n", "it's"}, Case{"''\n", ""},
                    Case{"'abc' \r\n", "abc"}, Case{"'abc'\r\n", "abc"},
                    Case{"\"a\\tb\\n\\\\\\\"\"\n", "a\tb\n\\\""},
                    Case{"\"\\x41\\u00e9\\U0001F600\"\n", "A\xc3\xa9\xf0\x9f\x98\x80"},
                    Case{"\"\\0\\a\\b\\v\\f\\r\\e\\ \\/\\N\\_\\L\\P\"\n",
                         std::string("\0\a\b\v\f\r\x1b /\xc2\x85\xc2\xa0\xe2\x80\xa8\xe2\x80\xa9", 19)}));

// One break folds to a space and each further break gives a newline, so three breaks give two. A
// backslash before the break joins the lines with nothing between.
INSTANTIATE_TEST_SUITE_P(
    WrappedValuesAreFolded, DecodeMappingValue,
    testing::Values(Case{"long words\n  more words\n", "long words more words"},
                    Case{"a\n\n  b\nnext: 1\n", "a\nb"}, Case{"'a\n  b'\n", "a b"},
                    Case{"'a\n\n  b'\n", "a\nb"}, Case{"'a   \n  b'\n", "a b"},
                    Case{"\"abc\\\n  def\"\n", "abcdef"}, Case{"\"a \\\n  \\ b\"\n", "a  b"},
                    Case{"\"a\n\n\n  b\"\n", "a\n\nb"}));

INSTANTIATE_TEST_SUITE_P(
    BrokenQuotedValuesAreTheRestOfTheLine, DecodeMappingValue,
    testing::Values(Case{"'unterminated\n", "'unterminated"}, Case{"\"bad \\q\"\n", "\"bad \\q\""},
                    Case{"\"\\uD800\"\n", "\"\\uD800\""}, Case{"\"short \\x4\"", "\"short \\x4\""}));

// Indented or blank lines may still belong to the value; one character at column zero ends it.
TEST(ValueIsClosed, NeedsALineAtColumnZero) {
    EXPECT_FALSE(kivrel::yaml::value_is_closed(""));
    EXPECT_FALSE(kivrel::yaml::value_is_closed("  more words\n\n"));
    EXPECT_TRUE(kivrel::yaml::value_is_closed("  more\ntags: []\n"));
    EXPECT_TRUE(kivrel::yaml::value_is_closed("t"));
}

}  // namespace
