// The line-wise merge of the managed lines into a user's config.toml, and the
// test that decides whether a text may be merged at all.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "internal/codex/config_text.hpp"
#include "internal/codex/config_text_detail.hpp"
#include "internal/codex/toml_check_detail.hpp"
#include "internal/codex/types.hpp"
#include "support/fixtures.hpp"

namespace codex {
namespace {

using namespace std::string_literals;

using testing::kExample1;
using testing::kURL;
// References to the shared constants: L1 is the root line of simple mode, L2 that of provider
// mode, and kSection is the tool's table without a final line feed.
const std::string& L1 = testing::kL1;
const std::string& L2 = testing::kL2;
const std::string& kSection = testing::kProviderSection;

// The merged layout: the user's root text, the root line, the user's tables
// and, in provider mode, the provider section, separated by one empty line.
std::string layout(ConfigMode mode, const std::string& root, const std::string& tables,
                   const std::string& providerKeys = "") {
    std::string out;
    // The separator goes in front of a part, and only when something is already there. An empty
    // root therefore leaves no blank lines at the top.
    auto add = [&out](const std::string& part) {
        if (!out.empty()) out += "\n\n";
        out += part;
    };
    if (!root.empty()) add(root);
    // The root line has to come before the tables. After a header such as [t] it would be a key of
    // that table and would no longer select the mode.
    add(mode == ModeSimple ? L1 : L2);
    if (!tables.empty()) add(tables);
    if (mode == ModeProvider) add(kSection);
    // The user's keys follow after a single line feed, as they belong to the tool's table just
    // written. In simple mode there is no such table, so they are left out.
    if (mode == ModeProvider && !providerKeys.empty()) out += "\n" + providerKeys;
    // The parts carry no line feed at their end, so one is added here. layout(ModeSimple, "a = 1",
    // "[t]") gives "a = 1", an empty line, L1, an empty line and "[t]" with its line feed.
    return out + "\n";
}

TEST(MergeExamples, CommentsRootKeysAndTables) {
    // The comment "#display options" stays directly above [ui], and `retries`, which is not a key
    // the tool writes, ends up below the tool's own keys.
    EXPECT_EQ(applyManagedConfig(kExample1, ModeProvider),
              "#personal settings\n"
              "verbose = true\n"
              "\n"
              "model_provider = \"openai_http\"\n"
              "\n"
              "[notes]\n"
              "max_entries = 500\n"
              "\n"
              "#display options\n"
              "[ui]\n"
              "color = \"none\"\n"
              "\n"
              "[model_providers.openai_http]\n"
              "name = \"OpenAI HTTP only\"\n"
              "wire_api = \"responses\"\n"
              "requires_openai_auth = true\n"
              "supports_websockets = false\n"
              "base_url = \"" +
                  kURL +
                  "\"\n"
                  "retries = 3\n");
    // Simple mode has no table for the provider, so `retries` is not carried over; the rest of the
    // user's text is the same as in provider mode.
    EXPECT_EQ(applyManagedConfig(kExample1, ModeSimple),
              "#personal settings\n"
              "verbose = true\n"
              "\n"
              "openai_base_url = \"" +
                  kURL +
                  "\"\n"
                  "\n"
                  "[notes]\n"
                  "max_entries = 500\n"
                  "\n"
                  "#display options\n"
                  "[ui]\n"
                  "color = \"none\"\n");
}

TEST(MergeExamples, BlankAndCommentLinesOnly) {
    // The blank lines at the top and at the end go. The comment counts as root text, so the root
    // line follows it after one empty line.
    const std::string text = "\n\n#nothing yet\n\n";
    EXPECT_EQ(applyManagedConfig(text, ModeSimple), "#nothing yet\n\nopenai_base_url = \"" + kURL + "\"\n");
    EXPECT_EQ(applyManagedConfig(text, ModeProvider), "#nothing yet\n\n" + L2 + "\n\n" + kSection + "\n");
    // Lines of white space only give exactly the minimal text.
    for (const std::string& blank : {"\n"s, " \t\n\r\n\n"s, "\xe3\x80\x80\n\xc2\xa0"s}) {
        // The third text holds the UTF-8 forms of the ideographic and the no-break space. They
        // count as blank, so nothing of the user's is left to carry over.
        EXPECT_EQ(applyManagedConfig(blank, ModeSimple), buildMinimalConfig(ModeSimple));
        EXPECT_EQ(applyManagedConfig(blank, ModeProvider), buildMinimalConfig(ModeProvider));
    }
}

TEST(MergeExamples, ArrayOfTablesWithoutFinalLineFeed) {
    // The last line has no line feed. The merge has to end it before it appends anything, or the
    // next header would run on in the same line.
    const std::string text =
        "verbose = false\n"
        "[[hooks]]\n"
        "command = \"lint\"\n"
        "[[hooks]]\n"
        "command = \"format\"";
    // Both [[hooks]] blocks stay apart and in order, since each is an element of its own in the
    // array. An empty line is put between them because the input has none.
    EXPECT_EQ(applyManagedConfig(text, ModeProvider),
              "verbose = false\n"
              "\n"
              "model_provider = \"openai_http\"\n"
              "\n"
              "[[hooks]]\n"
              "command = \"lint\"\n"
              "\n"
              "[[hooks]]\n"
              "command = \"format\"\n"
              "\n"
              "[model_providers.openai_http]\n"
              "name = \"OpenAI HTTP only\"\n"
              "wire_api = \"responses\"\n"
              "requires_openai_auth = true\n"
              "supports_websockets = false\n"
              "base_url = \"" +
                  kURL + "\"\n");
    EXPECT_EQ(applyManagedConfig(text, ModeSimple),
              "verbose = false\n"
              "\n"
              "openai_base_url = \"" +
                  kURL +
                  "\"\n"
                  "\n"
                  "[[hooks]]\n"
                  "command = \"lint\"\n"
                  "\n"
                  "[[hooks]]\n"
                  "command = \"format\"\n");
}

TEST(MergeExamples, CrlfLinesKeepTheirCarriageReturns) {
    const std::string text = "a = 1\r\nb = 2\r\n[t]\r\nc = 3\r\n";
    // The "\r" is kept as part of the user's line, while the tool's lines and the added empty
    // lines end in a plain "\n". The result has mixed line ends, so its exact bytes are written
    // out here.
    EXPECT_EQ(applyManagedConfig(text, ModeSimple), "a = 1\r\nb = 2\r\n\n" + L1 + "\n\n[t]\r\nc = 3\r\n");
    EXPECT_EQ(applyManagedConfig(text, ModeProvider),
              "a = 1\r\nb = 2\r\n\n" + L2 + "\n\n[t]\r\nc = 3\r\n\n" + kSection + "\n");
}

TEST(MergeExamples, ResultsCarryTheRequestedMode) {
    for (const std::string& text : {kExample1, "a = 1\r\nb = 2\r\n[t]\r\nc = 3\r\n"s, "[[hooks]]\nx = 1"s}) {
        for (const ConfigMode mode : {ModeProvider, ModeSimple}) {
            // This links the two halves of the code: what applyManagedConfig writes must be just
            // what detectMode looks for, in wording and in place.
            const ModeDetection d = detectMode(applyManagedConfig(text, mode));
            EXPECT_EQ(d.Mode, mode);
            EXPECT_TRUE(d.Problems.empty());
        }
    }
}

TEST(MergeExamples, MergingAgainChangesNothing) {
    // These texts exercise the steps that could shift on a second run: empty lines added between
    // tables, comments tied to the table below them, blanks at the ends of lines and a user's key
    // in the tool's table.
    const std::vector<std::string> texts = {
        kExample1,
        "[t]\na = 1\n[u]\nb = 2\n\n[v]\nc = 3\n\n\n",
        "a = 1\r\n# about t\r\n[t]\r\nc = 3\r\n",
        "# top\n\n# about t\n[t]\nx = 1\n[model_providers.openai_http]\nname = 1\n\n# about u\n[u]\n",
        "  a = 1 \n[t]\n  b = 2\t\n",
        "x = 1\n",
        "",
    };
    for (const std::string& text : texts) {
        for (const ConfigMode mode : {ModeProvider, ModeSimple}) {
            // The first result already holds the tool's lines. The second merge has to take them
            // out and put them back at the same places: "x = 1\n" becomes "x = 1", an empty line
            // and L1, and must stay so instead of gaining a second L1.
            const std::string once = applyManagedConfig(text, mode);
            EXPECT_EQ(applyManagedConfig(once, mode), once) << "[" << text << "] " << ConfigModeText(mode);
        }
    }
}

// Edge cases: each input with the root text and the tables text expected in
// the merged result; the rest of the layout follows the mode. In provider
// mode the user's keys of the tool's table follow its own, and a table of the
// user's below it stays (`providerTables`, when it differs).
TEST(MergeEdges, LayoutTable) {
    // The fields hold the parts that `layout` puts together, not the whole result, so one row
    // serves both modes.
    struct Case {
        std::string name;
        std::string input;
        std::string root;
        std::string tables;
        // Used in provider mode only; `layout` ignores it in simple mode, where the user's keys of
        // the tool's table go with the table.
        std::string providerKeys = "";
        std::string providerTables = "";
    };
    const std::vector<Case> cases = {
        {"managed header with white space inside the brackets",
         "a = 1\n[ model_providers.openai_http ]\nname = \"x\"\n[\tmodel_providers.openai_http]\nk = 2\n[t]\nb = 2\n",
         "a = 1", "[t]\nb = 2", "k = 2"},
        {"every spelling of the tool's table is the tool's; the user's keys stay in provider mode",
         "[[model_providers.openai_http]]\nname = \"x\"\n[model_providers.\"openai_http\"]\na = 1\n"
         "[model_providers.openai_http.extra]\nb = 2\n[model_providers . openai_http]\nc = 3\n"
         "[ 'model_providers' . \"open\\u0061i_http\" ]\ne = 5\n[Model_Providers.openai_http]\nd = 4\n",
         "", "[Model_Providers.openai_http]\nd = 4", "a = 1\nc = 3\ne = 5",
         "[model_providers.openai_http.extra]\nb = 2\n\n[Model_Providers.openai_http]\nd = 4"},
        {"the tool's provider under [model_providers] goes, other providers stay",
         "[model_providers]\nopenai_http = { name = \"x\" }\nollama = { name = \"o\" }\nopenai_http.base_url = \"u\"\n"
         "\"openai_http\".name = \"q\"\nazure.base_url = \"a\"\n",
         "", "[model_providers]\nollama = { name = \"o\" }\nazure.base_url = \"a\""},
        {"two managed tables are both removed",
         "x = 1\n[model_providers.openai_http]\na = 1\n[t]\nb = 2\n[model_providers.openai_http]\nc = 3\n[u]\nd = 4\n",
         "x = 1", "[t]\nb = 2\n\n[u]\nd = 4", "a = 1\nc = 3"},
        {"managed table first: no root area", "[model_providers.openai_http]\nname = \"old\"\n[t]\nb = 2\n", "",
         "[t]\nb = 2"},
        {"managed table last: what follows it is the user's keys of the table",
         "x = 1\n[t]\nb = 2\n# above\n[model_providers.openai_http]\nname = \"old\"\n\n# trailing comment\nkey = 1\n",
         "x = 1", "[t]\nb = 2\n# above", "# trailing comment\nkey = 1"},
        {"only the managed table", "[model_providers.openai_http]\nbase_url = \"x\"\n", "", ""},
        {"root-level managed keys in every form are dropped",
         "openai_base_url = \"https://old/v1\"\n"
         "model_provider=\"local\"\n"
         "  model_provider = \"openai_http\"\n"
         "\topenai_base_url='x'\n"
         "model_providers.openai_http.base_url = \"x\"\n"
         "\"model_provider\" = \"local\"\n"
         "'openai_base_url' = \"y\"\n"
         "model_providers . \"openai_http\" = { name = \"x\" }\n"
         "keep = 1\n",
         "keep = 1", ""},
        {"other providers and longer keys stay at the root",
         "model_providers.ollama = { name = \"o\" }\nmodel_providers.azure.base_url = \"a\"\nmodel_provider_timeout = 30\n"
         "# model_provider = \"x\"\nmy.model_provider = 1\n",
         "model_providers.ollama = { name = \"o\" }\nmodel_providers.azure.base_url = \"a\"\nmodel_provider_timeout = 30\n"
         "# model_provider = \"x\"\nmy.model_provider = 1",
         ""},
        {"the auth settings go unless they already send Codex to the key",
         "forced_login_method = \"chatgpt\"\ncli_auth_credentials_store = 'keyring'\nkeep = 1\n[p]\nforced_login_method = 1\n",
         "keep = 1", "[p]\nforced_login_method = 1"},
        {"the auth settings that send Codex to the key stay",
         "forced_login_method = \"api\" # ok\ncli_auth_credentials_store = 'file'\n",
         "forced_login_method = \"api\" # ok\ncli_auth_credentials_store = 'file'", ""},
        {"managed words inside other tables stay in their table",
         "[profiles.work]\nmodel_provider = \"local\"\nopenai_base_url = \"https://x/v1\"\n"
         "model_providers.x = 1\n",
         "", "[profiles.work]\nmodel_provider = \"local\"\nopenai_base_url = \"https://x/v1\"\nmodel_providers.x = 1"},
        {"indentation and trailing blanks stay", "\n  a = 1 \n    b = 2\n  [t]\n    c = 3\n  [u]\n  d = 4\t\n",
         "  a = 1 \n    b = 2", "  [t]\n    c = 3\n\n  [u]\n  d = 4\t"},
        {"comments around the tool's table stay with the tables beside it",
         "[t]\na = 1\n# about the relay\n[model_providers.openai_http]\nname = \"x\"\n# inside\n\n# about u\n[u]\nb = 2\n",
         "", "[t]\na = 1\n# about the relay\n# about u\n\n[u]\nb = 2", "# inside"},
        {"comments right above the first table stay above it", "a = 1\n\n# one\n\n# about t\n# more\n[t]\nb = 2\n",
         "a = 1\n\n# one", "# about t\n# more\n[t]\nb = 2"},
        {"a blank line is added only between tables that have none", "[t]\na = 1\n[u]\nb = 2\n\n[v]\nc = 3\n\n\n[w]\n",
         "", "[t]\na = 1\n\n[u]\nb = 2\n\n[v]\nc = 3\n\n\n[w]"},
        {"no final line feed", "a = 1\n[t]\nb = 2", "a = 1", "[t]\nb = 2"},
        {"several trailing empty lines and blanks", "a = 1\n[t]\nb = 2\n\n\n  \n\t\n", "a = 1", "[t]\nb = 2"},
        {"empty lines inside root and table are kept", "a = 1\n\n\nb = 2\n[t]\nc = 3\n\n\nd = 4\n", "a = 1\n\n\nb = 2",
         "[t]\nc = 3\n\n\nd = 4"},
        {"the bare [] header starts a table", "a = 1\n[]\nb = 2\n", "a = 1", "[]\nb = 2"},
        {"a header with a comment after it is a header", "[t] # note\nmodel_provider = 1\n", "",
         "[t] # note\nmodel_provider = 1"},
    };
    for (const Case& c : cases) {
        for (const ConfigMode mode : {ModeProvider, ModeSimple}) {
            const bool provider = mode == ModeProvider;
            // An empty `providerTables` means that the tables are the same in both modes. The case
            // with the table [model_providers.openai_http.extra] needs it, because that table
            // stays in provider mode and goes in simple mode.
            const std::string& tables = provider && !c.providerTables.empty() ? c.providerTables : c.tables;
            EXPECT_EQ(applyManagedConfig(c.input, mode), layout(mode, c.root, tables, c.providerKeys))
                << c.name << " / " << ConfigModeText(mode);
        }
    }
}

TEST(MergeEdges, TheSimpleLineInsideAUsersTableIsTheUsers) {
    // L1 is indented and stands below a header, so it belongs to [profiles.relay] and has to stay
    // there although its text is the tool's.
    const std::string text = "[profiles.relay]\n  " + L1 + "\n";
    for (const ConfigMode mode : {ModeProvider, ModeSimple}) {
        const std::string merged = applyManagedConfig(text, mode);
        EXPECT_EQ(merged, layout(mode, "", "[profiles.relay]\n  " + L1));
        // In provider mode the text now holds L1 as well as the complete provider lines. Were L1
        // counted inside the user's table, this would report both modes.
        EXPECT_EQ(detectMode(merged).Mode, mode);
    }
}

TEST(MergeEdges, BytesPassThroughUnchanged) {
    // A value of 1,048,576 bytes, to show that a long line is neither cut nor altered.
    const std::string longValue(1 << 20, 'k');
    // The "s" at the end is needed: it takes the length from the literal, whereas a conversion
    // from a plain char pointer would stop at the first zero byte. Such bytes and invalid UTF-8
    // must come through as they are.
    const std::string root = "bin = \"\xff\xfe\x80\"\nnul = \"a\0b\"\n\0 = 1"s;
    const std::string tables = "[t\xc0]\nlong = \"" + longValue + "\"\nodd = \"\xed\xa0\x80\"";
    const std::string input = root + "\n" + tables + "\n";
    for (const ConfigMode mode : {ModeProvider, ModeSimple}) {
        EXPECT_EQ(applyManagedConfig(input, mode), layout(mode, root, tables)) << ConfigModeText(mode);
    }
    // An invalid byte at the edge of the root text is not white space and stays.
    EXPECT_EQ(applyManagedConfig("a = 1\n\xa0", ModeSimple), layout(ModeSimple, "a = 1\n\xa0", ""));
}

TEST(Manageable, AcceptAndRefuse) {
    struct Case {
        std::string text;
        bool expected;
    };
    // This test is looser than TOML: the header [] is accepted, though TOML has no empty table
    // name. A text is refused when it cannot be divided into headers and statements, for instance
    // when a string or bracket is still open at the end, as in "a = [[1]", or when a line such as
    // "c" has no "=".
    const std::vector<Case> cases = {
        {"", true},
        {"\n\n# only comments\n   \n#[\n", true},
        {"a = [1, 2]\nb = [[1, 2], [3]]\n", true},
        {"[t]\n[[u]]\n[]\n[ a.b ]\n", true},
        {"a = \"x\"\r\n[t]\r\n", true},
        {"x = { y = 1 }\n", true},
        // Statements, not lines: values over several lines, brackets in
        // strings and comments, and comments after headers are fine.
        {"[t] # note\n", true},
        {"items = [\n  1,\n]\n", true},
        {"a = \"[\"\n", true},
        {"a = 1 # ]\n", true},
        {"x = \"\"\"\nmulti\n\"\"\"\n", true},
        // Brackets are paired: a stray one, or one never closed, is refused.
        {"a = ]x[\n", false},
        {"a = [[1]\n", false},
        {"x = \"\"\"\nnever closed\n", false},
        {"[t\n", false},
        {"a = 1\njust words\n", false},
        {"\xff\n", false},
        {"a = 1\nb = 2\nc\n", false},
    };
    // The content is printed in brackets, so that an empty text or one of blanks can still be told
    // apart in a failure message.
    for (const Case& c : cases) EXPECT_EQ(looksManageableConfig(c.text), c.expected) << "[" << c.text << "]";
}

// Random texts built from lines that matter to the merge: managed lines and
// headers in their variants, the tool's root keys, ordinary keys, comments,
// blank lines, CRLF and stray bytes.
std::string randomText(std::mt19937& rng) {
    // The lines are combined without regard to sense, so a header may come twice or a root key
    // land in a table. The entry with a zero byte needs the "s" suffix to keep what follows that
    // byte.
    static const std::vector<std::string> pool = {
        "",
        " ",
        "\t",
        "\r",
        "# c",
        "a = 1",
        "  b = \"two\"",
        "x = [1, 2]",
        "[t]",
        "  [u.v]",
        "[[w]]",
        "[]",
        "[model_providers.openai_http]",
        "[ model_providers.openai_http ]",
        "[[model_providers.openai_http]]",
        "[model_providers.openai_http.extra]",
        "model_provider = \"local\"",
        "openai_base_url=\"x\"",
        "model_providers.q = 1",
        L1,
        L2,
        "name = \"OpenAI HTTP only\"",
        "wire_api = \"responses\"",
        "requires_openai_auth = true",
        "supports_websockets = false",
        "base_url = \"" + kURL + "\"",
        "\xe3\x80\x80",
        "\xff = \xfe",
        "k = \"a\0b\""s,
        "a = 1\r",
        "[t]\r",
        "\xc2\xa0# nbsp",
    };
    // Both bounds are included: 0 to 14 lines, an index up to the last entry of the pool, and 0 to
    // 3 for the coin.
    std::uniform_int_distribution<size_t> count(0, 14), pick(0, pool.size() - 1), coin(0, 3);
    std::string text;
    const size_t n = count(rng);
    for (size_t i = 0; i < n; ++i) {
        // The line feed goes between lines, so the last one is left open and the coin below
        // decides about its end.
        if (i > 0) text += '\n';
        text += pool[pick(rng)];
    }
    // Three of the four values add the final line feed, so about a quarter of the texts end
    // without one. With no lines drawn, the text is empty or a single line feed.
    if (coin(rng) != 0) text += '\n';
    return text;
}

TEST(MergeInvariants, ModeAndFixedPointHoldForGeneratedTexts) {
    // A fixed seed repeats the same texts from run to run with the same standard library. Another
    // library may draw different ones, because the standard fixes the numbers of mt19937 but not
    // how the distributions use them.
    std::mt19937 rng(20261216);
    for (int round = 0; round < 3000; ++round) {
        const std::string text = randomText(rng);
        for (const ConfigMode mode : {ModeProvider, ModeSimple}) {
            // The text goes straight to the merge without asking looksManageableConfig, so the
            // properties below are also tried on texts that are not valid TOML.
            const std::string merged = applyManagedConfig(text, mode);
            // This has to come first and has to stop the test, since back() on an empty string is
            // undefined.
            ASSERT_FALSE(merged.empty());
            ASSERT_EQ(merged.back(), '\n') << text;
            // The result ends in exactly one line feed. The size is compared first because the
            // index size() - 2 would wrap around for a text of one character.
            ASSERT_FALSE(merged.size() >= 2 && merged[merged.size() - 2] == '\n') << "[" << text << "]";
            // The merge carries the mode asked for, and is its own merge.
            EXPECT_EQ(detectMode(merged).Mode, mode) << "[" << text << "]";
            // The merge must be a fixed point, or running the tool again with the same answer
            // would keep changing the user's file.
            EXPECT_EQ(applyManagedConfig(merged, mode), merged) << "[" << text << "]";
        }
    }
}

// The user's own provider settings and inline provider tables: each old text
// with the root text, the carried tables and the user's keys of the tool's
// table in provider mode, and what is told about the keys. Both modes read as
// TOML, pass the merge's judge (no minimal text), and a second run gives the
// same bytes.
TEST(ProviderKeys, KeptRemovedOrNoticedWhereTheyStand) {
    using Names = std::vector<std::string>;
    // A row gives the parts of the text expected in provider mode and the names to be reported.
    // For simple mode the names are checked and the text is held to the general rules in the loop,
    // not compared with the parts.
    struct Case {
        std::string name;
        std::string old;
        std::string root;
        std::string tables;
        std::string providerKeys;
        Names removed;  // with a notice, in both modes
        // These keys stand in the tool's table but look like root settings. They stay where they
        // are, because moving them would change what they mean, and the user is told instead.
        Names inside;   // kept with a notice, in provider mode
        Names dropped;  // removed in simple mode, with a notice
        // A table below the tool's: kept in provider mode, removed whole in simple mode.
        std::string providerTable = "";
    };
    // Both `name` and `base_url` are keys the tool writes itself. Their old values are replaced
    // without a notice, so they appear in none of the lists below.
    const std::string head = "[model_providers.openai_http]\nname = \"old\"\nbase_url = \"https://old.example/v1\"\n";
    // In the inline table with `name`, `request_max_retries` and `env_key`, the first is the
    // tool's and is rewritten, the second moves below the tool's section as "request_max_retries =
    // 3", and the third is removed and reported. Headers are judged by their names: X-Team stays,
    // whereas Authorization goes in either letter case, and with it the inline table that holds
    // nothing else. A key after the tool's header belongs to that table however many empty lines
    // precede it, which is why `model` is not treated as a root setting.
    const std::vector<Case> cases = {
        {"provider settings stay with their comments",
         head + "# retry more\nrequest_max_retries = 8\nstream_idle_timeout_ms = 600000 # ten minutes\n",
         "",
         "",
         "# retry more\nrequest_max_retries = 8\nstream_idle_timeout_ms = 600000 # ten minutes",
         {},
         {},
         {"request_max_retries", "stream_idle_timeout_ms"}},
        {"keys that send the requests or the key elsewhere go",
         head +
             "env_key = \"OPENAI_API_KEY\"\n# mine\nexperimental_bearer_token = \"t\"\nquery_params = { a = \"1\" }\n"
             "http_headers = { \"Authorization\" = \"Bearer x\" }\nenv_http_headers.authorization = \"TOKEN\"\n"
             "model_catalog_url = \"https://m.example\"\n",
         "",
         "",
         "",
         {"env_key", "experimental_bearer_token", "query_params", "http_headers", "env_http_headers.authorization",
          "model_catalog_url"},
         {},
         {}},
        {"other headers stay",
         head + "http_headers = { \"X-Team\" = \"a\" }\n",
         "",
         "",
         "http_headers = { \"X-Team\" = \"a\" }",
         {},
         {},
         {"http_headers"}},
        {"a root setting appended after the tool's table stays there, told",
         "model_provider = \"openai_http\"\n\n" + head + "wire_api = \"responses\"\n\nmodel = \"gpt-5\"\n# end\n",
         "",
         "",
         "model = \"gpt-5\"\n# end",
         {},
         {"model"},
         {"model"}},
        {"the tool's provider as an inline table keeps the user's keys",
         "model_providers.openai_http = { name = \"x\", request_max_retries = 3, env_key = \"K\" }\nx = 1\n",
         "x = 1",
         "",
         "request_max_retries = 3",
         {"env_key"},
         {},
         {"request_max_retries"}},
        {"root inline providers become dotted keys where they stood",
         "a = 1\nmodel_providers = { deepseek = { name = \"DeepSeek\", base_url = \"https://api.deepseek.com\" }, "
         "\"my box\" = { name = \"m\" } } # mine\nb = 2\n",
         "a = 1\nmodel_providers.deepseek = { name = \"DeepSeek\", base_url = \"https://api.deepseek.com\" }\n"
         "model_providers.\"my box\" = { name = \"m\" }  # mine\nb = 2",
         "",
         "",
         {},
         {},
         {}},
        {"the tool's provider inside root inline providers",
         "model_providers = {\n  openai_http = { name = \"x\", stream_max_retries = 2 },\n  other = { name = \"o\" },\n}\n",
         "model_providers.other = { name = \"o\" }",
         "",
         "stream_max_retries = 2",
         {},
         {},
         {"stream_max_retries"}},
        {"a table of the user's below the tool's stays where it is",
         "[model_providers.openai_http.http_headers]\nX-Team = \"a\"\nAuthorization = \"Bearer k\"\n[t]\nc = 1\n",
         "",
         "[t]\nc = 1",
         "",
         {"http_headers.Authorization"},
         {},
         {"http_headers"},
         "[model_providers.openai_http.http_headers]\nX-Team = \"a\"\n\n"},
    };
    for (const Case& c : cases) {
        for (const ConfigMode mode : {ModeProvider, ModeSimple}) {
            SCOPED_TRACE(c.name + " / " + std::string(ConfigModeText(mode)));
            // A case that is not valid TOML would be replaced by the minimal text, and the lists
            // below would then be compared for the wrong reason.
            ASSERT_EQ(checkToml(c.old), TomlVerdict::Valid);
            const ComposedConfig written = composeConfigText(c.old, mode);
            // Keys removed or dropped with a notice still count as kept settings here. The other
            // outcomes seen in these tests, NotToml and Dropped, mean that the minimal text was
            // written instead.
            EXPECT_EQ(written.Outcome.Earlier, EarlierSettings::Kept);
            EXPECT_EQ(checkToml(written.Text), TomlVerdict::Valid);
            // The second run starts from text in which inline providers have already become dotted
            // keys or lines of the tool's table, so this also shows that the rewritten form is
            // left alone.
            EXPECT_EQ(composeConfigText(written.Text, mode).Text, written.Text);
            // In simple mode the table of the last case is removed whole and reported once as
            // `http_headers` among the dropped keys. Its list of single removed keys therefore
            // holds for provider mode only and is not compared here.
            if (mode == ModeProvider || c.providerTable.empty()) {
                EXPECT_EQ(written.Outcome.RemovedProviderKeys, c.removed);
            }
            if (mode == ModeProvider) {
                // `providerTable` brings its own empty line at the end, so it can be put in front
                // of `tables` without a separator. That is also its place in the written text:
                // before the user's other tables, with the tool's section last.
                EXPECT_EQ(written.Text, layout(mode, c.root, c.providerTable + c.tables, c.providerKeys));
                EXPECT_EQ(written.Outcome.InsideProviderTable, c.inside);
                // Provider mode writes the tool's table, so the user's remaining keys have a place
                // there and nothing is dropped for want of one.
                EXPECT_EQ(written.Outcome.DroppedProviderKeys, Names{});
            } else {
                // Without the tool's table such keys have nowhere to go. Those the user could miss
                // must be named: `model` from the appended setting is dropped here, while in
                // provider mode it is kept and reported as inside the table.
                EXPECT_EQ(written.Outcome.DroppedProviderKeys, c.dropped);
                EXPECT_EQ(written.Outcome.InsideProviderTable, Names{});
            }
        }
    }
}

}  // namespace
}  // namespace codex
