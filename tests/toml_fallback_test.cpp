// The TOML check of the write path, in this process: what the checker accepts
// and refuses, and that a merge never turns a config.toml that TOML readers
// accept into one they refuse, while files they refused already are merged
// exactly as before.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/codex/config.hpp"
#include "internal/codex/config_text_detail.hpp"
#include "internal/codex/platform.hpp"
#include "internal/codex/toml_check.hpp"
#include "internal/codex/toml_check_detail.hpp"
#include "support/fixtures.hpp"
#include "support/harness.hpp"

namespace codex::testing {
namespace {

using namespace std::string_literals;

// The provider section as it ends a merged text.
const std::string kProviderSectionLine = kProviderSection + "\n";

// A string literal with every byte, NULs included.
template <size_t N>
std::string bytes(const char (&literal)[N]) {
    // N counts the NUL that ends the literal, so N - 1 drops just that one. Passing the length
    // keeps NULs inside the text; the constructor from a bare pointer would stop at the first.
    return std::string(literal, N - 1);
}

std::string repeated(const std::string& part, size_t times) {
    std::string out;
    out.reserve(part.size() * times);
    for (size_t i = 0; i < times; ++i) out += part;
    return out;
}

std::string verdictName(TomlVerdict v) {
    switch (v) {
        case TomlVerdict::Valid: return "Valid";
        case TomlVerdict::Invalid: return "Invalid";
        case TomlVerdict::Unchecked: return "Unchecked";
    }
    return "?";
}

// --- The checker ---------------------------------------------------------------

TEST(TomlCheck, RejectsRedefinitionsAndSyntaxBeyondTomlOneOne) {
    for (const std::string text : {
             "[a]\nx = 1\n[a]\ny = 2\n",
             "[a]\n[ a ]\n",
             "a = 1\na = 2\n",
             "a = 1\n\"a\" = 2\n",
             "'a' = 1\n\"\\u0061\" = 2\n",
             "[x]\n[[x]]\n",
             "[[x]]\n[x]\n",
             "a = []\n[[a]]\n",
             "[a]\nb.c = 1\n[a.b]\n",
             "a.b = 1\n[a]\n",
             "a = {b = 1}\na.c = 2\n",
             "a = {b = 1}\n[a.c]\n",
             "[a.b]\n[a]\n[a]\n",
             // In no TOML version, though drafts had them.
             "\xc3\xa9 = 1\n",
             "\xf0\x9f\x98\x80 = 1\n",
             "a+b = 1\n",
             "[t.a+b]\n",
             "t = {a+b = 1}\n",
             "x = 0x1p3\n",
             "x = [1.5, -0x1.8p1]\n",
             "a = {b = 1,,}\n",
             "a = {,}\n",
             // Plain syntax errors.
             "[]\n",
             "odd = ][\n",
             "a =\n",
             "a = 1 b = 2\n",
             "a = 9223372036854775808\n",
             "a = 2021-02-30\n",
         }) {
        EXPECT_EQ(verdictName(checkToml(text)), "Invalid") << text;
    }
}

TEST(TomlCheck, AcceptsTomlOneOne) {
    // Each literal is wrapped because a braced list must have one element type, and std::string()
    // stands beside them. [a.b.c], [a.b], [a] is valid since a header may define a parent that was
    // only implied. The second [a.c] repeats nothing: it belongs to the element that the second
    // [[a]] opened. In """x""""" two of the five quotes are content and the last three close the
    // string.
    for (const std::string& text : {
             buildMinimalConfig(ModeProvider),
             buildMinimalConfig(ModeSimple),
             std::string(),
             std::string("a = 1\r\n[t]\r\nb = 2\r\n"),
             std::string("[a.b.c]\n[a.b]\n[a]\n"),
             std::string("[[a]]\n[[a.b]]\nx = 1\n[a.c]\n[[a]]\n[a.c]\n"),
             std::string("[x.\"y z\".'w']\nk = 1\n"),
             std::string("a = '''it's'''\nb = \"\"\"x\"\"\"\"\"\n"),
             std::string("a = \"\"\"\n[not.a.header]\n\"\"\"\n"),
             std::string("\"\" = 1\nt = 1979-05-27 07:32:00Z\nn = +nan\nh = 0xBEEF\nf = 1_000.5e-3\n"),
             // New in TOML 1.1: new lines, comments and a trailing comma in
             // an inline table, the escapes \e and \xHH, times without seconds.
             std::string("a = {\n  b = 1, # one\n  c = [\n    2,\n  ],\n}\n"),
             std::string("a = {b = 1,}\n"),
             std::string("a = \"\\e\\x41\"\nt = 07:32\n"),
             // Quoted keys may hold anything.
             std::string("\"a+b\" = 1\n'\xc3\xa9' = 2\nx.\"c+d\".e = 1.5\n[p.\"/Users/\xe5\xbc\xa0/x\"]\n"),
         }) {
        EXPECT_EQ(verdictName(checkToml(text)), "Valid") << text;
    }
}

TEST(TomlCheck, CharactersBeyondAsciiKeepTheirTomlMeaning) {
    // Allowed in strings, comments and quoted keys; distinct quoted keys stay
    // distinct; refused as bare keys or as white space, which TOML 1.0 limits
    // to tab and space.
    struct Case {
        const char* name;
        std::string text;
        TomlVerdict want;
    };
    const std::vector<Case> cases = {
        {"in strings and comments", "name = \"caf\u00e9 \u4e2d\u6587 \U0001F600\" # \u00e9t\u00e9\n",
         TomlVerdict::Valid},
        {"distinct quoted keys", "\"\u00e9\" = 1\n\"\u00e8\" = 2\n\"\u3000\" = 3\n", TomlVerdict::Valid},
        {"the same quoted key twice", "\"\u00e9\" = 1\n\"\u00e9\" = 2\n", TomlVerdict::Invalid},
        {"byte-order mark at the start",
         "\xEF\xBB\xBF"
         "a = 1\n",
         TomlVerdict::Valid},
        {"a line that starts with a letter beyond ASCII", "\u00e9t\u00e9 = 1\n", TomlVerdict::Invalid},
        {"ideographic space before the equals sign", "a\u3000= 1\n", TomlVerdict::Invalid},
        {"no-break space after the value", "a = 1\u00a0\n", TomlVerdict::Invalid},
        {"line separator as a line end", "a = 1\u2028b = 2\n", TomlVerdict::Invalid},
        {"byte-order mark inside the text",
         "a = 1\n\xEF\xBB\xBF"
         "b = 2\n",
         TomlVerdict::Invalid},
    };
    for (const Case& c : cases) EXPECT_EQ(verdictName(checkToml(c.text)), verdictName(c.want)) << c.name;
}

TEST(TomlCheck, AnyBytesGiveAnAnswerWithoutCrashing) {
    const std::string longString = "a = \"" + std::string(1'000'000, 'x') + "\"\n";
    const std::string longComment = "# " + std::string(1'000'000, 'y');
    // None of the 100,000 braces is closed, so the text is invalid on syntax alone; the depth
    // matters because a recursive parser could use up the stack before it found that out.
    std::string deepInline = "a = ";
    for (int i = 0; i < 100'000; ++i) deepInline += "{b = ";
    struct Case {
        std::string name;
        std::string text;
        TomlVerdict want;
    };
    // The sizes sit on the edges of the limits. What surrounds the filler in the comment cases is
    // 8 bytes, so kTomlSizeLimit - 8 makes a text of exactly kTomlSizeLimit, and it is left to the
    // byte budget to stop it. In a string, a two-byte character costs 4 and that doubled, 8:
    // kTomlByteBudget / 8 of them use up the whole budget before the key is counted, while 8 fewer
    // leave 64 for the rest of the line.
    const std::vector<Case> cases = {
        {"NUL between lines", bytes("a = 1\n\0b = 2\n"), TomlVerdict::Invalid},
        {"NUL in a string", bytes("a = \"x\0y\"\n"), TomlVerdict::Invalid},
        {"only NULs", std::string(100'000, '\0'), TomlVerdict::Invalid},
        {"invalid UTF-8", "a = \"\xff\xfe\"\n", TomlVerdict::Invalid},
        {"overlong UTF-8", "a = \"\xc0\xaf\"\n", TomlVerdict::Invalid},
        {"UTF-16 surrogate", "a = \"\xed\xa0\x80\"\n", TomlVerdict::Invalid},
        {"UTF-8 cut at the end", "a = 1 # \xe4\xb8", TomlVerdict::Invalid},
        {"lone carriage return", "a = 1\rb = 2\n", TomlVerdict::Invalid},
        {"very long string", longString, TomlVerdict::Valid},
        {"very long comment", longComment, TomlVerdict::Valid},
        {"deeply nested arrays", "a = " + std::string(100'000, '['), TomlVerdict::Invalid},
        {"deeply nested arrays within the limit", "a = " + std::string(kTomlDepthLimit - 1, '['), TomlVerdict::Invalid},
        {"deeply nested inline tables", deepInline, TomlVerdict::Invalid},
        {"a dotted key of a million parts", "a" + repeated(".a", 1'000'000) + " = 1\n", TomlVerdict::Invalid},
        {"valid but larger than the size limit", "a = 1\n#" + std::string(kTomlSizeLimit, 'z') + "\n",
         TomlVerdict::Unchecked},
        {"valid within the size limit, beyond the byte budget",
         "a = 1\n#" + std::string(kTomlSizeLimit - 8, 'z') + "\n", TomlVerdict::Unchecked},
        {"valid within the byte budget", "a = 1\n#" + std::string(kTomlByteBudget - 64, 'z') + "\n",
         TomlVerdict::Valid},
        {"a string's bytes count twice", "a = \"" + std::string(kTomlByteBudget / 2, 'z') + "\"\n",
         TomlVerdict::Unchecked},
        {"and a character of two bytes as four", "a = \"" + repeated("\xC3\xA9", kTomlByteBudget / 8) + "\"\n",
         TomlVerdict::Unchecked},
        {"a string within the byte budget", "a = \"" + repeated("\xC3\xA9", kTomlByteBudget / 8 - 8) + "\"\n",
         TomlVerdict::Valid},
    };
    for (const Case& c : cases) EXPECT_EQ(verdictName(checkToml(c.text)), verdictName(c.want)) << c.name;
}

TEST(TomlCheck, TheDeepestTreeWithinTheLimitIsCheckedAndDeeperIsNot) {
    // A header counts two levels a part and a dotted key one, so this tree
    // of tables is as deep as the limit allows; the parser walks and frees it
    // recursively.
    const size_t headerParts = kTomlDepthLimit / 4;
    const std::string header = "[t" + repeated(".t", headerParts - 1) + "]\n";
    // The key takes exactly the levels the header left: one for the first k and one for each
    // repeated .k, kTomlDepthLimit - 2 * headerParts in all. For a limit of 100 the header has 25
    // parts and takes 50 levels, and the key has 50 parts. The sum is the limit even when that
    // does not divide by four.
    const std::string key = "k" + repeated(".k", kTomlDepthLimit - 2 * headerParts - 1);
    EXPECT_EQ(verdictName(checkToml(header + key + " = 1\n")), "Valid");
    EXPECT_EQ(verdictName(checkToml(header + key + ".k = 1\n")), "Invalid");
    // With no level to spare, the dot in 1.5 or the bracket of [1] is enough to pass the limit,
    // where the plain 1 above fits.
    EXPECT_EQ(verdictName(checkToml(header + key + " = 1.5\n")), "Invalid");
    EXPECT_EQ(verdictName(checkToml(header + key + " = [1]\n")), "Invalid");
    // Levels count per statement, not per file.
    std::string manyStatements;
    for (int i = 0; i < 20; ++i) {
        manyStatements += header.substr(0, header.size() - 2) + ".u" + std::to_string(i) + "]\n" + key + " = 1\n";
    }
    EXPECT_EQ(verdictName(checkToml(manyStatements)), "Invalid");  // one part more than the first header
    manyStatements = header;
    // Here the last .k gives way to a number, so the depth stays the same and the twenty keys
    // differ. Added up over the file, their levels would pass the limit many times over.
    for (int i = 0; i < 20; ++i) manyStatements += key.substr(0, key.size() - 2) + "." + std::to_string(i) + " = 1\n";
    EXPECT_EQ(verdictName(checkToml(manyStatements)), "Valid");
}

TEST(TomlCheck, OrdinaryFilesOfAnySizeGetAVerdict) {
    // Dots, brackets and braces in comments, strings, URLs, dotted keys and
    // many tables count for nothing as such: only one statement's depth does.
    const std::string dottedComment = "# " + std::string(1'000'000, '.') + "\n";
    std::string tables;
    for (int i = 0; i < 10'000; ++i) {
        tables += "[profiles.p" + std::to_string(i) + "]\nurl = \"https://a.example/v1/x.y\"\nm.n = [1.5, {a = 2}]\n";
    }
    const std::string deepInStrings = "s = \"" + std::string(5'000, '[') + "\"\nt = '" + std::string(5'000, '{') +
                                      "'\nu = \"\"\"\n" + repeated("[a.b.c]\n", 2'000) + "\"\"\"\n";
    const std::string deepInMultiLineLiteral = "v = '''\n" + repeated("x.", 5'000) + "\n'''\n";
    for (const std::string& text : {dottedComment + "a = 1\n", tables, deepInStrings, deepInMultiLineLiteral}) {
        EXPECT_EQ(verdictName(checkToml(text)), "Valid") << text.substr(0, 80);
    }
    // Invalid texts are Invalid whatever their size.
    EXPECT_EQ(verdictName(checkToml(dottedComment + tables + "[profiles.p7]\n")), "Invalid");
    // Strings end where the parser ends them: quotes after a multi-line
    // string's end, an unterminated single-line string or an escaped quote
    // hide nothing that follows.
    const std::string deep = "[" + repeated("a.", kTomlDepthLimit) + "a]\n";
    // deep has kTomlDepthLimit + 1 parts, too many wherever it is seen as a header. A scan that
    // misjudged the prefix would take it for the inside of a string. After x in the first text
    // come five quotes, two of content and three that close; in 'x\' the backslash is a plain
    // byte, so the quote after it closes; in "x\" the quote is escaped and the string ends,
    // unclosed, with its line.
    for (const std::string& text : {"s = \"\"\"x\"\"\"\"\"\n" + deep, "s = \"x\n" + deep, "s = '\n" + deep,
                                    "s = \"x\\\"\n" + deep, "s = 'x\\'\n" + deep, "\xEF\xBB\xBF" + deep}) {
        EXPECT_EQ(verdictName(checkToml(text)), "Invalid") << text.substr(0, 20);
    }
}

TEST(TomlCheck, AReadingTellsWhetherTheWantedSettingsAreThere) {
    // The second argument of ReadToml holds the settings looked for, the first the text read.
    // Further keys such as z and d do no harm, but each wanted value has to match in type as well:
    // the string "true" is not the boolean.
    const std::string want = "a = \"x\"\n[t.u]\nb = true\nc = 3\n";
    struct Case {
        const char* name;
        std::string text;
        bool holds;
    };
    const std::vector<Case> cases = {
        {"the same text", want, true},
        {"other spellings and more keys", "'a' = 'x'\nz = 0\n[t]\nu = { b = true, c = 3, d = 4 }\n", true},
        {"a value of another type", "a = \"x\"\n[t.u]\nb = \"true\"\nc = 3\n", false},
        {"another value", "a = \"y\"\n[t.u]\nb = true\nc = 3\n", false},
        {"a key missing", "a = \"x\"\n[t.u]\nb = true\n", false},
        {"an array of tables in place of the table", "a = \"x\"\n[[t.u]]\nb = true\nc = 3\n", false},
        {"the key inside a string", "s = \"\"\"\na = \"x\"\n\"\"\"\n[t.u]\nb = true\nc = 3\n", false},
        {"invalid TOML", "a = 1\n" + want, false},
    };
    for (const Case& c : cases) EXPECT_EQ(ReadToml(c.text, want).holds, c.holds) << c.name;
    EXPECT_EQ(verdictName(ReadToml("a = 1\n" + want, want).verdict), "Invalid");
}

// --- The fallback in WriteConfiguration ------------------------------------------

class TomlFallbackTest : public ::testing::Test {
protected:
    // home has to stay above paths: members are initialised in the order of their declaration, and
    // paths is computed from home.path(). GoogleTest builds the fixture anew for each test, so
    // these two members are not shared between tests.
    TempDir home;
    CodexPaths paths = ResolveCodexPaths(home.path());

    // Writes `old` as config.toml, runs WriteConfiguration and returns what it
    // wrote.
    std::string writeOver(const std::string& old, ConfigMode mode) {
        writeFile(paths.ConfigPath, old, 0600);
        const auto err = WriteConfiguration(paths, BuildDesiredConfig(mode, "sk-test"));
        // err is true on success. A function that returns a string cannot use a fatal assertion,
        // so after a failure the test goes on and gets whatever config.toml then holds.
        EXPECT_TRUE(err) << (err ? "" : err.error().text);
        return readFile(paths.ConfigPath);
    }
};

// Valid TOML files that spell the tool's settings in other ways: each goes in
// both modes, and nothing else does.
struct SpellingCase {
    std::string name;
    std::string old;
    std::string kept;  // the user's text that stays, "" for none
};

const std::vector<SpellingCase>& spellingCases() {
    // What goes is the managed setting, not its surroundings: openai_http.name is removed from
    // [model_providers] while the header and local.name stay, and the header stays even when
    // nothing is left beneath it.
    static const std::vector<SpellingCase> cases = {
        {"managed table in double quotes", "verbose = true\n\n[model_providers.\"openai_http\"]\nname = \"mine\"\n",
         "verbose = true"},
        {"managed table in single quotes", "[model_providers.'openai_http']\nbase_url = \"http://localhost/v1\"\n", ""},
        {"array of tables of the managed name",
         "[[model_providers.openai_http]]\nname = \"one\"\n\n[[model_providers.openai_http]]\nname = \"two\"\n", ""},
        {"quoted model_provider root key", "\"model_provider\" = \"local\"\n[ui]\ncolor = \"none\"\n",
         "[ui]\ncolor = \"none\""},
        {"quoted openai_base_url root key", "\"openai_base_url\" = \"https://other.example/v1\"\n", ""},
        {"inline table of the managed name", "[model_providers]\nopenai_http = { name = \"x\" }\n",
         "[model_providers]"},
        {"dotted keys of the managed name", "[model_providers]\nopenai_http.name = \"x\"\nlocal.name = \"y\"\n",
         "[model_providers]\nlocal.name = \"y\""},
    };
    return cases;
}

TEST_F(TomlFallbackTest, EverySpellingOfTheToolsSettingsIsReplaced) {
    for (const SpellingCase& c : spellingCases()) {
        ASSERT_EQ(verdictName(checkToml(c.old)), "Valid") << c.name;
        for (const ConfigMode mode : {ModeProvider, ModeSimple}) {
            std::string want = buildRootBlock(mode) + "\n";
            // rfind with position 0 can only match at the start, so this asks whether kept begins
            // with a header. Kept tables go below the root block, since a root key written after a
            // header would belong to that table; kept root keys go above it. For the first case in
            // provider mode the text becomes verbose = true, a blank line, model_provider =
            // "openai_http", a blank line and the provider section.
            if (c.kept.rfind('[', 0) == 0) {
                want += "\n" + c.kept + "\n";
            } else if (!c.kept.empty()) {
                want = c.kept + "\n\n" + want;
            }
            if (mode == ModeProvider) {
                want += '\n';
                want += buildProviderSection();
                want += '\n';
            }
            const std::string written = writeOver(c.old, mode);
            EXPECT_EQ(written, want) << c.name << " / " << ConfigModeText(mode);
            EXPECT_EQ(verdictName(checkToml(written)), "Valid") << c.name << " / " << ConfigModeText(mode);
        }
    }
}

TEST_F(TomlFallbackTest, ShapesThatLeaveNoRoomForTheToolsTableWriteTheMinimalText) {
    // An inline table is closed once written, so a later [model_providers.openai_http] may not add
    // to it. After [[model_providers]] the same header would be valid, but it would add to the
    // last element of the array instead of a table called model_providers.
    for (const std::string& old :
         {"model_providers = {\n  local = { name = \"l\" }, # mine\n}\n"s, "[[model_providers]]\nname = \"l\"\n"s}) {
        ASSERT_EQ(verdictName(checkToml(old)), "Valid") << old;
        writeFile(paths.ConfigPath, old, 0600);
        const auto outcome = WriteConfiguration(paths, BuildDesiredConfig(ModeProvider, "sk-test"));
        ASSERT_TRUE(outcome) << old;
        EXPECT_EQ(readFile(paths.ConfigPath), buildMinimalConfig(ModeProvider)) << old;
        EXPECT_EQ(outcome->Earlier, EarlierSettings::Dropped) << old;
        // Simple mode adds no table, so the merge keeps them.
        EXPECT_EQ(writeOver(old, ModeSimple), applyManagedConfig(old, ModeSimple)) << old;
        EXPECT_NE(readFile(paths.ConfigPath).find(old), std::string::npos) << old;
    }
}

TEST_F(TomlFallbackTest, FilesThatAreNotTomlInTheUsersLinesAreReplaced) {
    // A file over the byte budget whose merge, having dropped the old root
    // line, is back within it: a text that is not judged is not merged. Its
    // strings count twice.
    const std::string rootLine = "model_provider = \"" + std::string(1000, 'm') + "\"\n";
    // rootLine is 1020 bytes, so the filler has (kTomlByteBudget - 2040) / 2 bytes, which count
    // twice and leave 2040 for all the rest. That is too little with the old root line and enough
    // once the merge has swapped it for the managed settings.
    const std::string overLimit = rootLine + "[t]\nfiller = \"" +
                                  std::string((kTomlByteBudget - 2 * rootLine.size()) / 2, 'z') + "\"\n";
    ASSERT_FALSE(WithinTomlBudget(overLimit));
    ASSERT_EQ(verdictName(checkToml(overLimit)), "Unchecked");
    // The merged text alone would pass the check, so only a look at the old text's own verdict can
    // stop this merge.
    ASSERT_EQ(verdictName(checkToml(applyManagedConfig(overLimit, ModeProvider))), "Valid");
    struct Case {
        std::string name;
        std::string old;
        EarlierSettings earlier;
        size_t line;
        size_t column;
    };
    // Lines and columns count from 1 and point to where reading failed. In odd = ][ the ] is the
    // seventh character; for the repeated a = 2 the column is that of the value, 5; for the bad
    // byte \xff it is that of the opening quote, 11, not of the byte. A text that was not judged
    // has no position, hence 0 and 0.
    const std::vector<Case> cases = {
        {"empty header", "[]\nkey = 1\n", EarlierSettings::NotToml, 1, 2},
        {"value of brackets", "model = \"o3\"\nodd = ][\n", EarlierSettings::NotToml, 2, 7},
        {"duplicate key beside a quoted managed table",
         "a = 1\na = 2\n[model_providers.\"openai_http\"]\nname = \"x\"\n", EarlierSettings::NotToml, 2, 5},
        {"syntax error beside a quoted root key", "\"model_provider\" = \"local\"\nodd = ][\n",
         EarlierSettings::NotToml, 2, 7},
        {"invalid UTF-8 in a quoted key's value", "\"model\" = \"\xff\"\n", EarlierSettings::NotToml, 1, 11},
        {"NUL beside a quoted root key", bytes("\"model_provider\" = \"x\"\n# \0\n"), EarlierSettings::NotToml, 2, 3},
        // Too large to judge: never merged on its lines alone.
        {"a file over the limit", overLimit, EarlierSettings::Dropped, 0, 0},
    };
    for (const Case& c : cases) {
        ASSERT_NE(verdictName(checkToml(c.old)), "Valid") << c.name;
        for (const ConfigMode mode : {ModeProvider, ModeSimple}) {
            // The pass before left the minimal text in the file, so the old one is written again
            // for each mode.
            writeFile(paths.ConfigPath, c.old, 0600);
            const auto outcome = WriteConfiguration(paths, BuildDesiredConfig(mode, "sk-test"));
            ASSERT_TRUE(outcome) << c.name;
            EXPECT_EQ(readFile(paths.ConfigPath), buildMinimalConfig(mode)) << c.name << " / " << ConfigModeText(mode);
            EXPECT_EQ(outcome->Earlier, c.earlier) << c.name << " / " << ConfigModeText(mode);
            EXPECT_EQ(outcome->Line, c.line) << c.name << " / " << ConfigModeText(mode);
            EXPECT_EQ(outcome->Column, c.column) << c.name << " / " << ConfigModeText(mode);
        }
    }
}

TEST_F(TomlFallbackTest, AMergeThatDropsTheOnlyFaultsHealsTheFile) {
    // Not TOML only in lines that the merge drops: the managed table twice,
    // an unterminated managed root key (merged line by line, as it does not
    // split into statements).
    for (const std::string old : {
             "[model_providers.openai_http]\nname = \"a\"\n[ui]\nx = 1\n[model_providers.openai_http]\nname = \"b\"\n",
             "model_provider = \"local\nkeep = 1\n",
         }) {
        // An invalid old text is not replaced outright when its merge comes out valid. In the
        // first text both managed tables go and [ui] with x = 1 stays; in the second the unclosed
        // model_provider line goes and keep = 1 stays, so no fault is left.
        ASSERT_EQ(verdictName(checkToml(old)), "Invalid") << old;
        for (const ConfigMode mode : {ModeProvider, ModeSimple}) {
            EXPECT_EQ(writeOver(old, mode), applyManagedConfigByLines(old, mode))
                << old << " / " << ConfigModeText(mode);
            EXPECT_EQ(verdictName(checkToml(readFile(paths.ConfigPath))), "Valid");
        }
    }
}

TEST_F(TomlFallbackTest, ValidFilesStillMergeByteForByte) {
    const std::string& example1 = kExample1;
    const std::string example1Tables =
        "[notes]\n"
        "max_entries = 500\n"
        "\n"
        "#display options\n"
        "[ui]\n"
        "color = \"none\"\n";
    const std::string hooks = "verbose = false\n[[hooks]]\ncommand = \"lint\"\n[[hooks]]\ncommand = \"format\"";
    const std::string hooksTables = "[[hooks]]\ncommand = \"lint\"\n\n[[hooks]]\ncommand = \"format\"\n";
    struct Case {
        std::string name;
        std::string old;
        ConfigMode mode;
        std::string want;
    };
    // Example 1 differs by mode at its end: retries = 3 follows the managed section in provider
    // mode and is absent in simple mode, which writes no such table. In the CRLF case the user's
    // lines keep their \r\n, while the lines the merge adds end in \n alone.
    const std::vector<Case> cases = {
        {"example 1, provider", example1, ModeProvider,
         "#personal settings\nverbose = true\n\nmodel_provider = \"openai_http\"\n\n" + example1Tables + "\n" +
             kProviderSectionLine + "retries = 3\n"},
        {"example 1, simple", example1, ModeSimple,
         "#personal settings\nverbose = true\n\n" + kL1 + "\n\n" + example1Tables},
        {"arrays of tables, provider", hooks, ModeProvider,
         "verbose = false\n\nmodel_provider = \"openai_http\"\n\n" + hooksTables + "\n" + kProviderSectionLine},
        {"CRLF line ends, simple", "a = 1\r\nb = 2\r\n[t]\r\nc = 3\r\n", ModeSimple,
         "a = 1\r\nb = 2\r\n\n" + kL1 + "\n\n[t]\r\nc = 3\r\n"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(verdictName(checkToml(c.old)), "Valid") << c.name;
        EXPECT_EQ(writeOver(c.old, c.mode), c.want) << c.name;
    }
}

}  // namespace
}  // namespace codex::testing
