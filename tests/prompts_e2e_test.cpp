// The wizard's questions with piped standard input, through the built binary:
// which answers are taken, which are asked again, and end of input.
#include <gtest/gtest.h>

#include "internal/codex/config_text_detail.hpp"
#include "support/harness.hpp"
#include "support/wizard.hpp"

namespace codex::testing {
namespace {

using namespace wizard;

// Runs the built tool with its whole standard input prepared beforehand, then compares exit
// status, both output streams and the files left in the home folder. The expected output is put
// together from the shared wizard texts in the order of the dialogue: menu, key prompt,
// confirmation prompt, and the success text for the mode. Piped answers are not echoed, so two
// prompts follow each other directly, which is why they are joined here. Table cases each get a
// home of their own, while the single-run tests use the fixture's.
const std::string kPrompts = kKeyPrompt + kConfirmPrompt;

class PromptsTest : public ::testing::Test {
protected:
    TempDir home;
    // Cases with a fresh home still take pgrep from this folder, so whatever runs on the machine
    // does not affect them.
    std::string bin = fakePgrepDir(home);

    RunResult run(const std::string& input) {
        RunOptions o;
        o.env = toolEnv(home.path(), bin);
        o.stdinData = input;
        RunResult r = runTool(o);
        // Checked on each run made through this helper, whatever the test itself looks at.
        EXPECT_FALSE(leaksKey(r.out));
        EXPECT_FALSE(leaksKey(r.err));
        return r;
    }
    std::string config() { return readFile(home / ".codex/config.toml"); }
    std::string auth() { return readFile(home / ".codex/auth.json"); }
    // Call this after the run, as the text names the backup folder that the run leaves behind.
    std::string success(const std::string& mode) {
        return successOutput(mode, home.path(), onlyBackupDir(home.path()));
    }
};

// An empty or blank line takes the first mode. Spaces, tabs, a carriage return and the ideographic
// space U+3000 around the digit are dropped before the answer is judged.
TEST_F(PromptsTest, ModeAnswersThatAreTaken) {
    const struct {
        std::string line;
        std::string mode;
    } cases[] = {
        {"\n", "provider"},
        {"1\n", "provider"},
        {"2\n", "simple"},
        {"  2  \n", "simple"},
        {"\t2\t\n", "simple"},
        {"2\r\n", "simple"},
        {" \t\r\n", "provider"},
        {"\u3000"
         "2\u3000\n",
         "simple"},
    };
    for (const auto& c : cases) {
        // A home of its own keeps a case from meeting the configuration and backup of the one
        // before.
        TempDir fresh;
        RunOptions o;
        o.env = toolEnv(fresh.path(), bin);
        o.stdinData = c.line + kShortKey + "\n" + kShortKey + "\n";
        const RunResult r = runTool(o);
        // Prints the answer with its control characters escaped, since these cases differ mostly
        // in white space.
        SCOPED_TRACE(::testing::PrintToString(c.line));
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, kMenu + kPrompts + successOutput(c.mode, fresh.path(), onlyBackupDir(fresh.path())));
        // The written file is read back as well, so a success text that names the right mode over
        // the wrong configuration fails.
        EXPECT_EQ(ConfigModeText(detectMode(readFile(fresh / ".codex/config.toml")).Mode), c.mode);
    }
}

TEST_F(PromptsTest, EveryOtherModeAnswerShowsTheWholeMenuAgain) {
    // Each rejected line costs one retry message and one more menu; the
    // answer after them still counts.
    const RunResult r = run("provider\nsimple\n3\n01\n\xEF\xBC\x92\n1 2\n+1\n2\n" + kShortKey + "\n" + kShortKey +
                            "\n");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    std::string expected;
    // Seven is the number of rejected lines above, from "provider" to "+1"; the two have to change
    // together.
    for (int i = 0; i < 7; ++i) expected += kMenu + kModeRetry;
    EXPECT_EQ(r.out, expected + kMenu + kPrompts + success("simple"));
}

TEST_F(PromptsTest, KeyEntriesAreAskedAgainUntilTheyAgree) {
    const std::string k = kShortKey;
    // The key with `bytes` in its middle.
    const auto bad = [&](const std::string& bytes) { return k.substr(0, 12) + bytes + k.substr(12); };
    // Entries are consumed in pairs. In the first case "a-key" and "b-key" use up one pair of
    // prompts and bring the mismatch message, and the good key then answers the second pair. The
    // overlong and surrogate case is refused twice, so it needs six entries.
    const struct {
        const char* name;
        std::string entries;
        std::string messages;  // what comes between the first and the last pair of prompts
    } cases[] = {
        {"mismatch", "a-key\nb-key\n" + k + "\n" + k + "\n", kPrompts + kKeyMismatch},
        {"letter case", k + "\n" + "SK" + k.substr(2) + "\n" + k + "\n" + k + "\n", kPrompts + kKeyMismatch},
        {"empty first, second set", "\n" + k + "\n" + k + "\n" + k + "\n", kPrompts + kKeyEmpty},
        {"both empty", " \n\t\n" + k + "\n" + k + "\n", kPrompts + kKeyEmpty},
        {"white space around", "  " + k + " \t\r\n" + k + "\n", ""},
        // A key is stored as typed, so one that is not UTF-8 text is refused
        // before the two entries are compared.
        {"stray byte", bad("\xFF") + "\n" + bad("\xFF") + "\n" + k + "\n" + k + "\n", kPrompts + kKeyNotUtf8},
        {"stray byte, entries differ", bad("\x80") + "\n" + k + "\n" + k + "\n" + k + "\n", kPrompts + kKeyNotUtf8},
        {"cut sequence", bad("\xE4\xBD") + "\n" + bad("\xE4\xBD") + "\n" + k + "\n" + k + "\n", kPrompts + kKeyNotUtf8},
        {"overlong and surrogate",
         bad("\xC0\xAF") + "\n" + bad("\xC0\xAF") + "\n" + bad("\xED\xA0\x80") + "\n" + bad("\xED\xA0\x80") + "\n" + k +
             "\n" + k + "\n",
         kPrompts + kKeyNotUtf8 + kPrompts + kKeyNotUtf8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir fresh;
        RunOptions o;
        o.env = toolEnv(fresh.path(), bin);
        o.stdinData = "1\n" + c.entries;
        const RunResult r = runTool(o);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(leaksKey(r.out));
        // Messages and prompts must match to the byte, so one question too many or too few fails
        // here.
        EXPECT_EQ(r.out,
                  kMenu + c.messages + kPrompts + successOutput("provider", fresh.path(), onlyBackupDir(fresh.path())));
        // Also shows that white space around a typed key is not stored, as the file must hold the
        // bare key.
        EXPECT_EQ(readFile(fresh / ".codex/auth.json"), authJSONFor(k));
    }
}

TEST_F(PromptsTest, AKeyThatCanNeverWorkIsAskedForAgainWithoutShowingIt) {
    const std::string k = kShortKey;
    const auto inner = [&](const std::string& bytes) { return k.substr(0, 12) + bytes + k.substr(12); };
    // Each kind of fault has its own message. The ideographic space is reported as a space and not
    // as a character outside ASCII, and the full-width letters are valid UTF-8, so they get the
    // ASCII message.
    const struct {
        const char* name;
        std::string typed;  // entered twice, then the good key twice
        std::string message;
    } cases[] = {
        {"inner space", inner(" "), kKeyInnerSpace},
        {"ideographic space", inner("\u3000"), kKeyInnerSpace},
        {"full-width letters", inner("\uff53\uff4b"), kKeyNotAscii},
        {"control character", inner("\x1b"), kKeyControl},
        {"double quotes", "\"" + k + "\"", kKeyQuoted},
        {"Chinese quotes", "\u201c" + k + "\u201d", kKeyQuoted},
        {"Bearer prefix", "Bearer " + k, kKeyBearer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir fresh;
        RunOptions o;
        o.env = toolEnv(fresh.path(), bin);
        // Both bad entries are the same, so a mismatch cannot be the reason for asking again.
        o.stdinData = "1\n" + c.typed + "\n" + c.typed + "\n" + k + "\n" + k + "\n";
        const RunResult r = runTool(o);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.err, "");
        // The refused entries contain the good key or its two halves, so a message that quoted
        // them could give it away.
        EXPECT_FALSE(leaksKey(r.out));
        EXPECT_EQ(r.out, kMenu + kPrompts + c.message + kPrompts +
                             successOutput("provider", fresh.path(), onlyBackupDir(fresh.path())));
        EXPECT_EQ(readFile(fresh / ".codex/auth.json"), authJSONFor(k));
    }
}

TEST_F(PromptsTest, EndOfInputAtEachPromptFailsWithoutTouchingAnything) {
    // The two texts differ, so standard error tells whether input ended at the mode question or at
    // a key prompt.
    const std::string modeEOF = "读取配置模式失败: EOF\n";
    const std::string keyEOF = "读取 API Key 失败: EOF\n";
    // In the last case "a" and "b" disagree, the tool returns to the first key prompt, and input
    // ends there; hence one more key prompt but no second confirmation.
    const struct {
        std::string input;
        std::string out;
        std::string err;
    } cases[] = {
        {"", kMenu, modeEOF},
        {"1", kMenu, modeEOF},  // a last line without a line feed is not an answer
        {"3\n", kMenu + kModeRetry + kMenu, modeEOF},
        {"1\n", kMenu + kKeyPrompt, keyEOF},
        {"1\n" + kKey, kMenu + kKeyPrompt, keyEOF},
        {"2\n" + kKey + "\n", kMenu + kPrompts, keyEOF},
        {"2\n" + kKey + "\n" + kKey, kMenu + kPrompts, keyEOF},
        // The second entry is read before the first is judged: no empty or
        // mismatch message comes before the end of input.
        {"1\n\n", kMenu + kPrompts, keyEOF},
        {"1\n\nx", kMenu + kPrompts, keyEOF},
        {"1\na\nb\n", kMenu + kPrompts + kKeyMismatch + kKeyPrompt, keyEOF},
    };
    for (const auto& c : cases) {
        // Shortened so that a long key in the input does not fill the trace.
        SCOPED_TRACE(::testing::PrintToString(c.input.substr(0, 40)));
        TempDir fresh;
        RunOptions o;
        o.env = toolEnv(fresh.path(), bin);
        o.stdinData = c.input;
        const RunResult r = runTool(o);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(leaksKey(r.out + r.err));
        EXPECT_FALSE(pathExists(fresh / ".codex")) << "nothing may be made before both answers are in";
    }
}

TEST_F(PromptsTest, AKeyOfOneMebibyteIsReadWhole) {
    std::string key;
    while (key.size() < (1u << 20)) key += kKey.substr(0, 1000) + "-" + std::to_string(key.size()) + "-";
    // Cuts the key to exactly 1048576 bytes. Each piece added above ends with the length reached
    // before it, "-0-" on the first, so a lost, repeated or swapped block would change the content
    // and not just the size.
    key.resize(1u << 20);
    const RunResult r = run("2\n" + key + "\n" + key + "\n");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, kMenu + kPrompts + success("simple"));
    // A plain comparison instead of EXPECT_EQ, which would print both texts of a mebibyte on
    // failure; the size is enough to spot a cut key.
    EXPECT_TRUE(auth() == authJSONFor(key)) << "auth.json holds " << auth().size() << " bytes";
}

}  // namespace
}  // namespace codex::testing
