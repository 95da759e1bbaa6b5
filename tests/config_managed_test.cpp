// The managed lines of config.toml: the two minimal texts, the line probe and
// mode detection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/codex/config_text_detail.hpp"
#include "internal/codex/types.hpp"
#include "support/fixtures.hpp"

namespace codex {
namespace {

using testing::kBothModes;
using testing::kNoMode;
using testing::kURL;
// Short names for the shared lines, so that the tables below stay readable. They are references
// and copy nothing; L1 is the root line of simple mode, L2 that of provider mode, and L3 to L8 are
// the tool's table with its header first.
const std::string& L1 = testing::kL1;
const std::string& L2 = testing::kL2;
const std::string& L3 = testing::kL3;
const std::string& L4 = testing::kL4;
const std::string& L5 = testing::kL5;
const std::string& L6 = testing::kL6;
const std::string& L7 = testing::kL7;
const std::string& L8 = testing::kL8;
const std::string& kMinimalProvider = testing::kProviderMinimal;
const std::string& kMinimalSimple = testing::kSimpleMinimal;

// Replaces the first occurrence of `from` in `text` by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    // Just the text itself is exchanged, not its line feed: replacing L5 by "" leaves an empty
    // line where L5 stood.
    const size_t at = text.find(from);
    // ASSERT_NE cannot be used here, because it returns without a value and this function returns
    // a string. A miss is recorded as a failure and the text comes back unchanged.
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Applies `edit` to every line of `text` (split at "\n", last empty line kept).
template <typename Fn>
std::string eachLine(const std::string& text, Fn edit) {
    std::string out;
    size_t pos = 0;
    for (;;) {
        const size_t nl = text.find('\n', pos);
        const std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (nl == std::string::npos) {
            // What follows the last line feed is edited only if it is not empty. "a\nb\n" gives
            // two edited lines and ends there, so no stray blanks or "\r" are added after the
            // final line feed.
            if (!line.empty()) out += edit(line);
            return out;
        }
        out += edit(line) + "\n";
        pos = nl + 1;
    }
}

TEST(ManagedLines, MinimalTextsAreExact) {
    // Spelled out once in full, so that a change to any constant line shows.
    EXPECT_EQ(buildMinimalConfig(ModeProvider),
              "model_provider = \"openai_http\"\n"
              "\n"
              "[model_providers.openai_http]\n"
              "name = \"OpenAI HTTP only\"\n"
              "wire_api = \"responses\"\n"
              "requires_openai_auth = true\n"
              "supports_websockets = false\n"
              "base_url = \"" +
                  kURL + "\"\n");
    EXPECT_EQ(buildMinimalConfig(ModeSimple), "openai_base_url = \"" + kURL + "\"\n");
    // Ties the shared constant to the text spelled out above; the tables below build their inputs
    // from it.
    EXPECT_EQ(buildMinimalConfig(ModeProvider), kMinimalProvider);
}

TEST(ManagedLines, BlocksFollowTheModeExactly) {
    EXPECT_EQ(buildRootBlock(ModeSimple), L1);
    EXPECT_EQ(buildRootBlock(ModeProvider), L2);
    // Only simple mode selects the simple root line.
    EXPECT_EQ(buildRootBlock(ModeNone), L2);
    // The section has no line feed at its end, so whoever appends it to a text adds that.
    EXPECT_EQ(buildProviderSection(), L3 + "\n" + L4 + "\n" + L5 + "\n" + L6 + "\n" + L7 + "\n" + L8);
}

TEST(ManagedLines, HasLineComparesTrimmedLinesExactly) {
    struct Case {
        std::string content;
        std::string line;
        bool expected;
    };
    // The probe compares text, not TOML: other quotes, a second blank before "=" or a comment
    // after the value make a different line, though some of these mean the same setting. White
    // space around a line is trimmed in its Unicode forms too, as UTF-8 sequences, which is why
    // the lone byte 0xff is not taken for a blank.
    const std::vector<Case> cases = {
        {L1, L1, true},
        {"x = 1\n" + L1 + "\ny = 2", L1, true},
        {"  \t" + L1 + " \t", L1, true},
        {L1 + "\r", L1, true},
        {"\xe3\x80\x80" + L1 + "\xc2\xa0", L1, true},  // ideographic space, no-break space
        {"\xc2\x85" + L1 + "\xe2\x80\xa9", L1, true},  // U+0085, U+2029
        {"\v\f" + L1, L1, true},
        {"# " + L1, L1, false},
        {L1 + " # relay", L1, false},
        {"openai_base_url=\"" + kURL + "\"", L1, false},
        {"openai_base_url = '" + kURL + "'", L1, false},
        {"OPENAI_BASE_URL = \"" + kURL + "\"", L1, false},
        {"openai_base_url = \"" + kURL + "/\"", L1, false},
        {"openai_base_url  = \"" + kURL + "\"", L1, false},
        // Only "\n" separates lines; a lone "\r" does not.
        {"x = 1\r" + L1, L1, false},
        // Invalid UTF-8 next to the line is not white space.
        {"\xff" + L1, L1, false},
        // The empty text is one empty line; a final "\n" adds an empty line.
        {"", "", true},
        {"a\n", "", true},
        {"a", "", false},
        // The probe itself is not trimmed.
        {"x", " x", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hasLine(c.content, c.line), c.expected) << "content [" << c.content << "] line [" << c.line << "]";
    }
}

TEST(ManagedLines, DetectModeTable) {
    // L1 comes last, after the header of the tool's table, so by TOML's rules it is a key of that
    // table and not a root setting. The text therefore still counts as provider mode.
    const std::string both = kMinimalProvider + L1 + "\n";
    struct Case {
        std::string name;
        std::string content;
        ConfigMode mode;  // None: the problem below
        std::string problem;
    };
    // Provider mode needs L2 at the root and L3 to L8 complete, in any order of the keys below the
    // header. If one is missing or altered, L1 at the root is enough for simple mode; with L1
    // there and the provider lines complete, both modes are claimed and none is given. The substr
    // calls cut off the first line, L2, so that something else can take its place. The last case
    // shows that detection does not need the whole text to be valid TOML.
    const std::vector<Case> cases = {
        {"provider minimal", kMinimalProvider, ModeProvider, ""},
        {"simple minimal", kMinimalSimple, ModeSimple, ""},
        {"empty", "", ModeNone, kNoMode},
        {"unrelated keys", "model = \"o3\"\n[tools]\nweb = true\n", ModeNone, kNoMode},
        {"L1 first", L1 + "\n" + kMinimalProvider, ModeNone, kBothModes},
        {"L1 at the root after a comment", "# relay\n  " + L1 + "\r\n" + kMinimalProvider, ModeNone, kBothModes},
        // Only the tool's lines at their places count: L1 and L2 at the root,
        // L4 to L8 in the tool's table.
        {"L1 appended to the tool's table", both, ModeProvider, ""},
        {"L1 inside the table", replaced(kMinimalProvider, L5 + "\n", L5 + "\n  " + L1 + "\n"), ModeProvider, ""},
        {"L7 says true, L1 in the table", replaced(kMinimalProvider, L7, "supports_websockets = true") + L1 + "\n",
         ModeNone, kNoMode},
        {"L7 says true, L1 at the root", L1 + "\n" + replaced(kMinimalProvider, L7, "supports_websockets = true"),
         ModeSimple, ""},
        {"L8 other URL, L1 at the root",
         L1 + "\n" + replaced(kMinimalProvider, L8, "base_url = \"https://example.com/v1\""), ModeSimple, ""},
        {"L1 in a user's table", "[profiles.relay]\n" + L1 + "\n", ModeNone, kNoMode},
        {"L1 inside a multi-line string", "notes = \"\"\"\n" + L1 + "\n\"\"\"\n", ModeNone, kNoMode},
        {"L1 inside a multi-line string beside the provider lines",
         L2 + "\nnotes = '''\n" + L1 + "\n'''\n" + kMinimalProvider.substr(kMinimalProvider.find('\n')), ModeProvider,
         ""},
        {"L2 behind a quoted key is another statement",
         "\"model_provider\" = \"openai_http\"\n" + kMinimalProvider.substr(kMinimalProvider.find('\n')), ModeNone,
         kNoMode},
        {"each provider line missing in turn: L2", replaced(kMinimalProvider, L2, ""), ModeNone, kNoMode},
        {"L3", replaced(kMinimalProvider, L3, ""), ModeNone, kNoMode},
        {"L4", replaced(kMinimalProvider, L4, ""), ModeNone, kNoMode},
        {"L5", replaced(kMinimalProvider, L5, ""), ModeNone, kNoMode},
        {"L6", replaced(kMinimalProvider, L6, ""), ModeNone, kNoMode},
        {"L7", replaced(kMinimalProvider, L7, ""), ModeNone, kNoMode},
        {"L8", replaced(kMinimalProvider, L8, ""), ModeNone, kNoMode},
        {"CRLF", eachLine(kMinimalProvider, [](const std::string& l) { return l + "\r"; }), ModeProvider, ""},
        {"indented by spaces", eachLine(kMinimalProvider, [](const std::string& l) { return "    " + l; }),
         ModeProvider, ""},
        {"indented by tabs, trailing blanks",
         eachLine(kMinimalProvider, [](const std::string& l) { return "\t" + l + " \t"; }), ModeProvider, ""},
        {"spaces inside the header brackets", replaced(kMinimalProvider, L3, "[ model_providers.openai_http ]"),
         ModeNone, kNoMode},
        {"keys in reverse order", L2 + "\n" + L3 + "\n" + L8 + "\n" + L7 + "\n" + L6 + "\n" + L5 + "\n" + L4 + "\n",
         ModeProvider, ""},
        {"keys under another table",
         L2 + "\n[other]\n" + L8 + "\n" + L7 + "\n" + L6 + "\n" + L5 + "\n" + L4 + "\n" + L3 + "\n", ModeNone, kNoMode},
        {"keys under an array of tables of the same name",
         L2 + "\n[[model_providers.openai_http]]\n" + L4 + "\n" + L5 + "\n" + L6 + "\n" + L7 + "\n" + L8 + "\n",
         ModeNone, kNoMode},
        {"L2 inside a table", "[x]\n" + L2 + "\n" + buildProviderSection() + "\n", ModeNone, kNoMode},
        {"L1 with a comment", L1 + " # relay\n", ModeNone, kNoMode},
        {"commented L1", "#" + L1 + "\n", ModeNone, kNoMode},
        {"simple among broken TOML", "[[[\n" + L1 + "\n= = =\n", ModeSimple, ""},
    };
    for (const Case& c : cases) {
        // Detection gets the raw content, without a check by checkToml first, as the case with
        // broken TOML needs.
        const ModeDetection d = detectMode(c.content);
        EXPECT_EQ(d.Mode, c.mode) << c.name;
        if (c.mode == ModeNone) {
            // Comparing whole vectors demands exactly one problem. With L5 missing the result must
            // be kNoMode alone, not a list with an entry for each missing line.
            EXPECT_EQ(d.Problems, std::vector<std::string>{c.problem}) << c.name;
        } else {
            // A text that has a mode must report nothing, even if it holds leftovers such as L1
            // inside the tool's table.
            EXPECT_TRUE(d.Problems.empty()) << c.name;
        }
    }
}

}  // namespace
}  // namespace codex
