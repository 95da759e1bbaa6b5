// The proof that a merge kept the user's settings: every value of the old
// text outside the tool's own settings is in the merged text at the same key
// path, with the same type and value.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/codex/config_text_detail.hpp"
#include "internal/codex/toml_check.hpp"
#include "internal/codex/toml_check_detail.hpp"

namespace codex::testing {
namespace {

// Each row passes an old and a merged text through ReadMerge and compares its keepsOld with the
// expected answer. The check runs one way: the first row adds `extra = true` to the merged text
// and still passes, while a value missing from it fails.
TEST(MergeReading, EveryValueOfTheUserIsComparedByTypeAndValue) {
    struct Case {
        const char* name;
        std::string old;
        std::string merged;
        bool keeps;
    };
    // Plain floating-point equality would get two kinds of row wrong: 0.0 == -0.0 is true although
    // the sign changed, and NaN never equals itself although nothing was lost. Spelling does not
    // count, so an inline table matches a `[t]` header, but `[[t]]` does not.
    const std::vector<Case> cases = {
        {"other spellings of the same document", "a = [1, 2]\n[t]\nf = nan\nd = 1979-05-27T07:32:00Z\ns = \"x\"\n",
         "t = { f = nan, d = 1979-05-27T07:32:00Z, s = 'x' }\na = [\n  1,\n  2,\n]\nextra = true\n", true},
        {"an array of another length", "a = [1, 2]\n", "a = [1]\n", false},
        {"an element of another type", "a = [1, 2]\n", "a = [1, 2.0]\n", false},
        {"a float of another sign", "f = 0.0\n", "f = -0.0\n", false},
        {"a string changed", "s = \"\"\"\nx\n\"\"\"\n", "s = \"\"\"\ny\n\"\"\"\n", false},
        {"a table turned into an array of tables", "[t]\nx = 1\n", "[[t]]\nx = 1\n", false},
        {"arrays of tables element by element", "[[h]]\nc = 1\n[[h]]\nc = 2\n", "[[h]]\nc = 1\n[[h]]\nc = 2\n", true},
        {"one element lost", "[[h]]\nc = 1\n[[h]]\nc = 2\n", "[[h]]\nc = 1\n", false},
        {"a nested key lost", "[a.b.c]\nd = 1\ne = 2\n", "[a.b.c]\nd = 1\n", false},
        {"the tool's own settings may change or go",
         "model_provider = \"x\"\nopenai_base_url = \"y\"\n[model_providers.openai_http]\nname = \"z\"\n", "", true},
        {"another provider may not go", "[model_providers.local]\nname = \"l\"\n[model_providers.openai_http]\n",
         "[model_providers.openai_http]\n", false},
        {"keys named like the tool's inside a table stay", "[p]\nmodel_provider = \"x\"\n", "[p]\n", false},
        {"a key named like a position is not one", "t = [1]\n", "t = { 0 = 1 }\n", false},
        {"a date-time of another offset", "d = 1979-05-27T07:32:00Z\n", "d = 1979-05-27T07:32:00+01:00\n", false},
        {"a local date-time for one with an offset", "d = 1979-05-27T07:32:00Z\n", "d = 1979-05-27T07:32:00\n", false},
        {"an empty table lost", "[e]\n[f]\nx = 1\n", "[f]\nx = 1\n", false},
        {"every NaN alike", "f = nan\n", "f = -nan\n", true},
    };
    for (const Case& c : cases) {
        const MergeReading r = ReadMerge(c.old, c.merged, "", toolKeyPaths());
        // An old text that fails to parse also gives keepsOld false, so without these two checks a
        // typo in a row expecting false would pass for the wrong reason.
        ASSERT_EQ(r.old.verdict, TomlVerdict::Valid) << c.name;
        ASSERT_EQ(r.merged.verdict, TomlVerdict::Valid) << c.name;
        EXPECT_EQ(r.keepsOld, c.keeps) << c.name;
    }
}

TEST(MergeReading, ATextThatIsNotTomlSaysWhereAndWhy) {
    // The two texts are read independently: the broken old one does not stop the merged one from
    // getting its own verdict.
    const MergeReading r = ReadMerge("a = 1\n\"\u00e9\" = [1,,]\n", "a = 1\n", "a = 1\n", toolKeyPaths());
    EXPECT_EQ(r.old.verdict, TomlVerdict::Invalid);
    EXPECT_EQ(r.old.fault.line, 2u);
    // In `"é" = [1,,]` the bracket is character 7 and the second comma is character 10; counted in
    // UTF-8 bytes, that comma would be 11.
    EXPECT_EQ(r.old.fault.column, 10u);  // characters, not bytes
    // Nothing can be shown as kept from a text that was not understood, even though `a = 1` stands
    // in both.
    EXPECT_FALSE(r.keepsOld);
    EXPECT_EQ(r.merged.verdict, TomlVerdict::Valid);
    EXPECT_TRUE(r.merged.holds);
    EXPECT_EQ(DescribeTomlFault({3, 4, "why"}), "line 3, column 4: why");
    // A byte-order mark takes no column, as the parser counts; a leap second
    // is read as Codex reads it.
    const TomlReading marked = ReadToml("\xEF\xBB\xBF\"\u00e9t\u00e9\" = 1\nx = [1,,]\n", "");
    EXPECT_EQ(marked.verdict, TomlVerdict::Invalid);
    EXPECT_EQ(marked.fault.line, 2u) << marked.fault.reason;
    EXPECT_EQ(checkToml("\xEF\xBB\xBF\"\u00e9\" = 1\n"), TomlVerdict::Valid);
    EXPECT_EQ(checkToml("t = 23:59:60\nd = 1990-12-31T23:59:60Z\n"), TomlVerdict::Valid);
    // Second 60 is the upper bound, with or without a date.
    EXPECT_EQ(checkToml("t = 23:59:61\n"), TomlVerdict::Invalid);
    // Characters beyond ASCII that the reason quotes are shown as written.
    const TomlReading quoted = ReadToml("a = 1 \u4e2d\n", "");
    EXPECT_EQ(quoted.verdict, TomlVerdict::Invalid);
    // The search is for the raw UTF-8 bytes, so a reason that escaped the character would fail.
    EXPECT_NE(quoted.fault.reason.find("\u4e2d"), std::string::npos) << quoted.fault.reason;
}

}  // namespace
}  // namespace codex::testing
