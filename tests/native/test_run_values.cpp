// What kivrel::Run takes and refuses, as MLflow's client does when a value is
// logged: the keys MLflow reads back as they are, params written once,
// values cut to MLflow's limits, keys that can't stand beside each other.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "kivrel/kivrel.hpp"
#include "scratch_dir.hpp"

namespace fs = std::filesystem;

namespace {

// One key and the verdict on it. The reason is the exact end of the error message, after the key.
struct KeyCase {
    const char* name;
    std::string key;
    std::string why;  // "": taken
};

// The message spells a NUL byte as the four characters \x00, since what() is a C string and would
// end there. The other keys are expected unchanged.
std::string as_shown(const std::string& key) { return key == std::string("a\0b", 3) ? "a\\x00b" : key; }

class Keys : public testing::TestWithParam<KeyCase> {};

TEST_P(Keys, AreTakenOrRefusedAsMlflowTakesThem) {
    const KeyCase& c = GetParam();
    // The same verdict must hold for a metric (0), a param (1) and a tag (2). Each gets a new
    // store, so what one kind wrote can't affect the next.
    for (int kind = 0; kind < 3; ++kind) {
        ScratchDir scratch;
        kivrel::Run run(scratch / "mlruns", "keys");
        const auto log = [&] {
            if (kind == 0) run.log_metric(c.key, 1.0);
            if (kind == 1) run.log_param(c.key, "v");
            if (kind == 2) run.set_tag(c.key, "v");
        };
        // An empty reason means the key must be taken; the checks for refused keys below are then
        // skipped.
        if (c.why.empty()) {
            EXPECT_NO_THROW(log()) << c.name;
            continue;
        }
        try {
            log();
            ADD_FAILURE() << c.name << ": taken";
        } catch (const kivrel::InvalidValue& error) {
            const std::string kind_name = kind == 0 ? "metric" : kind == 1 ? "param" : "tag";
            // The whole text is compared, so the kind, the shown key and the reason must all be
            // right.
            EXPECT_EQ(std::string(error.what()), "Invalid " + kind_name + " key '" + as_shown(c.key) + "': " + c.why);
        }
        // Nothing was written for it.
        for (const char* folder : {"metrics", "params", "tags"}) {
            for (const auto& entry : fs::recursive_directory_iterator(run.run_dir() + "/" + folder)) {
                // rfind with position 0 tests for a prefix. A new run has tags of its own under
                // "mlflow.", so those are the only files allowed to be there.
                EXPECT_TRUE(entry.path().filename().string().rfind("mlflow.", 0) == 0) << entry.path();
            }
        }
    }
}

const char* const as_file = "MLflow reads keys as file names, and this one would be read as ";
// One character over the limit; the OfMostLength case uses 250 and must be taken.
const std::string long_key(251, 'k');

// Run is stricter than require_valid_key: "a/./b", "a/", "/abs" and the empty key pass there,
// while keys of those forms are refused here. The path cases name what the key would be read back
// as, such as 'x/y' for "x//y".
INSTANTIATE_TEST_SUITE_P(
    Cases, Keys,
    testing::Values(KeyCase{"Plain", "loss", ""}, KeyCase{"Nested", "train/loss", ""},
                    KeyCase{"EveryAllowedCharacter", "a_b-c.d:e f/G9", ""},
                    KeyCase{"Unicode", "gen\xc3\xa9ration", ""}, KeyCase{"OfMostLength", std::string(250, 'k'), ""},
                    KeyCase{"Empty", "", "a key can't be empty"},
                    KeyCase{"TooLong", long_key, "251 characters, over MLflow's limit of 250"},
                    KeyCase{"Star", "a*b", "MLflow's keys hold only letters, digits, spaces and the characters _ - . : /"},
                    KeyCase{"Nul", std::string("a\0b", 3), "MLflow's keys hold only letters, digits, spaces and the characters _ - . : /"},
                    KeyCase{"NotUtf8", "a\xff", "not UTF-8"},
                    KeyCase{"DoubleSlash", "x//y", std::string(as_file) + "'x/y'"},
                    KeyCase{"DotComponent", "a/./b", std::string(as_file) + "'a/b'"},
                    KeyCase{"Parent", "../escape", std::string(as_file) + "'../escape'"},
                    KeyCase{"DotsFirst", "..0", std::string(as_file) + "'..0'"},
                    KeyCase{"Absolute", "/etc/passwd", std::string(as_file) + "'/etc/passwd'"},
                    KeyCase{"TrailingSlash", "a/", std::string(as_file) + "'a'"}),
    [](const testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

TEST(Params, AreWrittenOnceAndTheSameValueAgainChangesNothing) {
    ScratchDir scratch;
    kivrel::Run run(scratch / "mlruns", "params");
    // The result says whether the value was cut, not whether it was written: it is false both for
    // the first write and for the repeat.
    EXPECT_FALSE(run.log_param("lr", "0.1"));
    EXPECT_FALSE(run.log_param("lr", "0.1"));
    try {
        run.log_param("lr", "0.2");
        ADD_FAILURE() << "a param changed";
    } catch (const kivrel::InvalidValue& error) {
        EXPECT_STREQ(error.what(), "The param 'lr' was logged already with the value '0.1', and a param can't "
                                   "change (MLflow keeps its first value): '0.2' was not logged");
    }
    EXPECT_EQ(read_file(run.run_dir() + "/params/lr"), "0.1");
    // A batch with one changed param writes none of it.
    EXPECT_THROW(run.log_params({{"epochs", "3"}, {"lr", "0.3"}}), kivrel::InvalidValue);
}

TEST(Values, OverMlflowsLimitsAreCutAsItsClientCutsThem) {
    ScratchDir scratch;
    kivrel::Run run(scratch / "mlruns", "limits");
    std::string value;
    // Characters of two bytes tell the two ways of counting apart: a limit of 6,000 characters
    // keeps 12,000 bytes, while one counted in bytes would keep half of that.
    for (int i = 0; i < 6001; ++i) value += "\xc3\xa9";  // 6,001 characters, 12,002 bytes
    EXPECT_TRUE(run.log_param("long", value));
    EXPECT_EQ(read_file(run.run_dir() + "/params/long"), value.substr(0, 12000));
    EXPECT_TRUE(run.log_param("long", value));  // the same value again: it is cut the same way
    EXPECT_FALSE(run.set_tag("note", std::string(8000, 'x')));
    // One character over the tag limit of 8,000, so the result turns true. The tag was set just
    // before, and unlike a param it may be replaced.
    EXPECT_TRUE(run.set_tag("note", std::string(8001, 'x')));
    EXPECT_EQ(read_file(run.run_dir() + "/tags/note").size(), 8000u);
    ::setenv("MLFLOW_TRUNCATE_LONG_VALUES", "false", 1);
    // With the variable set to false, a long value is refused instead of cut. It was set after the
    // run was opened, so it is read later than that. The key is new, so the refusal can't come
    // from the write-once rule.
    EXPECT_THROW(run.log_param("longer", value), kivrel::InvalidValue);
    ::unsetenv("MLFLOW_TRUNCATE_LONG_VALUES");
    EXPECT_FALSE(fs::exists(run.run_dir() + "/params/longer"));
    // The byte fe occurs nowhere in valid UTF-8. The variable is unset again by now, so this
    // refusal is about the bytes and not the length.
    EXPECT_THROW(run.log_param("bytes", "\xfe"), kivrel::InvalidValue);
}

TEST(Keys, AKeyAndAKeyBelowItCantBothExist) {
    ScratchDir scratch;
    kivrel::Run run(scratch / "mlruns", "layout");
    // Each key is a file and each part before a slash a folder. Here "a" becomes a file, so "a/b"
    // can't be made; below, "p" becomes a folder, so the key "p" can't be.
    run.log_metric("a", 1.0);
    run.log_param("p/q", "1");
    // Returns the error text, or "taken" if nothing was thrown. Both returns build a std::string
    // because the lambda's deduced return type must be the same for each.
    const auto message = [](auto call) {
        try {
            call();
        } catch (const kivrel::InvalidValue& error) {
            return std::string(error.what());
        }
        return std::string("taken");
    };
    EXPECT_EQ(message([&] { run.log_metric("a/b", 1.0); }),
              "Invalid metric key 'a/b': a key 'a' and a key 'a/b' can't both exist in the file layout (MLflow's "
              "file store has the same limit)");
    // The reverse order of the case above: the longer key came first, yet the message still names
    // the shorter one first.
    EXPECT_EQ(message([&] { run.log_param("p", "2"); }),
              "Invalid param key 'p': a key 'p' and a key 'p/q' can't both exist in the file layout (MLflow's file "
              "store has the same limit)");
}

}  // namespace
