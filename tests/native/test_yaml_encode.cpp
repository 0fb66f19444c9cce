/*
 * Checks which form encode_scalar picks for a text: plain where YAML reads it back as the same
 * string, single quotes where it would misread it, double quotes with escapes where a character
 * needs escaping. Bytes that are not UTF-8 bypass all three. encode_quoted_scalar is tested apart
 * because it quotes even texts that could stay plain.
 */
#include <gtest/gtest.h>

#include "store/yaml_encode.hpp"

namespace {

struct Case {
    std::string text;
    std::string written;
};

class YamlScalar : public testing::TestWithParam<Case> {};

TEST_P(YamlScalar, WritesTheExpectedForm) {
    EXPECT_EQ(kivrel::yaml::encode_scalar(GetParam().text), GetParam().written);
}

// Position decides: a colon or hash inside a word is harmless, while ": ", " #" or a final colon
// forces quotes in the next table. Likewise "nan" stays plain but ".NaN" does not.
INSTANTIATE_TEST_SUITE_P(
    OrdinaryNamesStayByteForByte, YamlScalar,
    testing::Values(Case{"demo", "demo"}, Case{"My Experiment 2", "My Experiment 2"},
                    Case{"resnet50-baseline_v1.2", "resnet50-baseline_v1.2"}, Case{"a:b", "a:b"},
                    Case{"a#b", "a#b"}, Case{"it's", "it's"}, Case{"caf\xc3\xa9", "caf\xc3\xa9"},
                    Case{"1.2.3", "1.2.3"}, Case{"2024-01-01-run", "2024-01-01-run"},
                    Case{"yes please", "yes please"}, Case{"nan", "nan"}, Case{"e5", "e5"}));

INSTANTIATE_TEST_SUITE_P(
    TextsYamlWouldMisreadAreSingleQuoted, YamlScalar,
    testing::Values(Case{"", "''"}, Case{"a: b", "'a: b'"}, Case{"x #y", "'x #y'"},
                    Case{"end:", "'end:'"}, Case{" lead", "' lead'"}, Case{"trail ", "'trail '"},
                    Case{"-dash", "'-dash'"}, Case{"'q'", "'''q'''"}, Case{"[1]", "'[1]'"},
                    Case{"&anchor", "'&anchor'"}, Case{"*alias", "'*alias'"},
                    Case{"!tag", "'!tag'"}, Case{"%x", "'%x'"}, Case{"@x", "'@x'"},
                    Case{"`x", "'`x'"}, Case{"{a", "'{a'"}, Case{"? k", "'? k'"}));

// Covers YAML 1.1 readings too, such as base-60 "190:20:30", "1_000" and "No", which a 1.1 reader
// would not load as strings.
INSTANTIATE_TEST_SUITE_P(
    WordsAndNumbersOfOtherTypesAreSingleQuoted, YamlScalar,
    testing::Values(Case{"123", "'123'"}, Case{"-7", "'-7'"}, Case{"0x1F", "'0x1F'"},
                    Case{"0o17", "'0o17'"}, Case{"0b101", "'0b101'"}, Case{"017", "'017'"},
                    Case{"09", "'09'"}, Case{"1_000", "'1_000'"}, Case{"190:20:30", "'190:20:30'"},
                    Case{"1.5", "'1.5'"}, Case{"1.", "'1.'"}, Case{".5", "'.5'"},
                    Case{"1e3", "'1e3'"}, Case{"1.0e+3", "'1.0e+3'"}, Case{".inf", "'.inf'"},
                    Case{"-.Inf", "'-.Inf'"}, Case{".NaN", "'.NaN'"}, Case{"2024-01-01", "'2024-01-01'"},
                    Case{"2001-12-14t21:59:43.10-05:00", "'2001-12-14t21:59:43.10-05:00'"},
                    Case{"true", "'true'"}, Case{"No", "'No'"}, Case{"OFF", "'OFF'"},
                    Case{"y", "'y'"}, Case{"null", "'null'"}, Case{"~", "'~'"}, Case{"<<", "'<<'"},
                    Case{"=", "'='"}));

// The "bom" literal is split because a hex escape takes every hex digit after it and would swallow
// the b. The NUL case passes its length, 5, so the text does not stop at "nul".
INSTANTIATE_TEST_SUITE_P(
    LineBreaksAndControlsAreDoubleQuotedWithEscapes, YamlScalar,
    testing::Values(Case{"a\nb", "\"a\\nb\""}, Case{"tab\there", "\"tab\\there\""},
                    Case{std::string("nul\0x", 5), "\"nul\\0x\""}, Case{"cr\r", "\"cr\\r\""},
                    Case{"q\"\\\n", "\"q\\\"\\\\\\n\""}, Case{"\x7f", "\"\\x7F\""},
                    Case{"\xc2\x85", "\"\\N\""}, Case{"\xe2\x80\xa8", "\"\\L\""},
                    Case{"\xef\xbb\xbf" "bom", "\"\\uFEFFbom\""}, Case{"\xc2\x9f", "\"\\x9F\""}));

// The last case is a surrogate, U+D800, in three bytes, which UTF-8 forbids. "a: \xc3" stays
// unquoted despite its ": ", so the encoding check outranks the quoting rules.
INSTANTIATE_TEST_SUITE_P(
    TextsThatAreNotUtf8AreWrittenUnchanged, YamlScalar,
    testing::Values(Case{"\xff", "\xff"}, Case{"a: \xc3", "a: \xc3"}, Case{"\xed\xa0\x80", "\xed\xa0\x80"}));

TEST(QuotedScalar, AlwaysQuotesAndDoublesInnerQuotes) {
    EXPECT_EQ(kivrel::yaml::encode_quoted_scalar("abc"), "'abc'");
    EXPECT_EQ(kivrel::yaml::encode_quoted_scalar("it's"), "'it''s'");
    EXPECT_EQ(kivrel::yaml::encode_quoted_scalar("a\nb"), "\"a\\nb\"");
}

}  // namespace
