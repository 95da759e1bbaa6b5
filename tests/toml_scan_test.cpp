// The statement scanner: where a TOML reader ends each statement, for the
// shapes that a line-wise view gets wrong.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/codex/toml_scan.hpp"

namespace codex::testing {
namespace {

// Each statement as its kind's letter and its text: B blank, C comment,
// H header (with its name after "="), K key and value, M malformed.
std::vector<std::string> statementsOf(std::string_view text,
                                      StatementScanner::Split split = StatementScanner::Split::Statements) {
    std::vector<std::string> out;
    StatementScanner scanner(text, split);
    Statement s;
    while (scanner.next(s)) {
        std::string item;
        // The letter is picked by the enumerator's value, so the string has to follow the order of
        // StatementKind: blank, comment, header, key and value, malformed. A kind added in between
        // would shift the letters after it.
        item += "BCHKM"[static_cast<int>(s.kind)];
        item += ':';
        item.append(s.text);
        if (s.kind == StatementKind::Header) {
            item += '=';
            item.append(s.headerName);
        }
        out.push_back(item);
    }
    return out;
}

TEST(StatementScanner, ValuesOverSeveralLinesAreOneStatement) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> want;
    };
    // A statement's text leaves out its \n but keeps a \r before it, so b = 2\r\n gives b = 2\r. A
    // text that ends in \n has an empty last line, hence the closing B; a value never closed
    // swallows that line end too and no B follows. Header names lose one pair of brackets and the
    // outer blanks, so [[a.b]] is named [a.b] and differs from the plain table a.b.
    const std::vector<Case> cases = {
        {"lines, with the empty last one", "a = 1\n# c\n\n[t]\n", {"K:a = 1", "C:# c", "B:", "H:[t]=t", "B:"}},
        {"the empty text", "", {"B:"}},
        {"an array with comments and brackets in strings",
         "args = [\n  \"]\", # a ] here\n  '[',\n]\nb = 2",
         {"K:args = [\n  \"]\", # a ] here\n  '[',\n]", "K:b = 2"}},
        {"nested arrays and inline tables", "a = [[1,\n2], {x = [3]}\n]\n", {"K:a = [[1,\n2], {x = [3]}\n]", "B:"}},
        {"an inline table over several lines", "env = {\n  A = \"1\",\n}", {"K:env = {\n  A = \"1\",\n}"}},
        {"a basic multi-line string with escapes and a run of quotes",
         "s = \"\"\"\n[t]\n\\\"\"\" still\nend\"\"\"\"\"\nk = 1",
         {"K:s = \"\"\"\n[t]\n\\\"\"\" still\nend\"\"\"\"\"", "K:k = 1"}},
        {"a literal multi-line string, backslashes taken as they are",
         "p = '''C:\\\n[x]\n'''''\n[y]",
         {"K:p = '''C:\\\n[x]\n'''''", "H:[y]=y"}},
        {"CRLF inside and after a value", "a = [\r\n1\r\n]\r\nb = 2\r\n", {"K:a = [\r\n1\r\n]\r", "K:b = 2\r", "B:"}},
        {"headers with comments, quotes and brackets",
         "[t] # note [x]\n[[a.b]]   # c\n[p.\"/x/[y]\"]\n[ s . 'u#v' ]",
         {"H:[t] # note [x]=t", "H:[[a.b]]   # c=[a.b]", "H:[p.\"/x/[y]\"]=p.\"/x/[y]\"", "H:[ s . 'u#v' ]=s . 'u#v'"}},
        {"a quoted key with = and #", "\"a=#\" = 1 # ]\n", {"K:\"a=#\" = 1 # ]", "B:"}},
        {"a line without =", "just words\na = 1", {"M:just words", "K:a = 1"}},
        {"an unclosed header", "[t\na = 1", {"M:[t", "K:a = 1"}},
        {"a stray closing bracket", "a = ]\nb = 1", {"M:a = ]", "K:b = 1"}},
        {"an array never closed takes the rest", "a = [1,\nb = 2\n", {"M:a = [1,\nb = 2\n"}},
        {"a multi-line string never closed takes the rest", "s = '''\nx\n", {"M:s = '''\nx\n"}},
        {"a single-line string never closed ends at the line", "s = \"x\nb = 1", {"M:s = \"x", "K:b = 1"}},
    };
    for (const Case& c : cases) EXPECT_EQ(statementsOf(c.text), c.want) << c.name;
}

TEST(StatementScanner, ByLinesEachLineStandsAlone) {
    std::vector<std::string> got;
    StatementScanner scanner("a = [\n[t] # x\n[u]\n", StatementScanner::Split::Lines);
    Statement s;
    while (scanner.next(s))
        got.push_back(std::string(1, "BCHKM"[static_cast<int>(s.kind)]) + ":" + std::string(s.text));
    // By lines, the bracket left open in a = [ joins nothing to it, and [t] # x comes out as K,
    // although by statements a header may have a comment behind it.
    EXPECT_EQ(got, (std::vector<std::string>{"K:a = [", "K:[t] # x", "H:[u]", "B:"}));
}

TEST(StringWalker, EndsWhereAReaderEndsTheString) {
    struct Case {
        const char* name;
        std::string text;  // the string opens at its first byte
        // The offset just past the closing quotes or, for a string not closed, where it was given
        // up: at the \n for a single-line string, with a \r before it counted in, and at the end
        // of the text for a multi-line one.
        std::size_t end;
        bool closed;
    };
    // In the case with six quotes, x is at offset 3, two quotes are content at 4 and 5 and the
    // closing three take 6 to 8, so the string ends at 9 and the last quote is left over.
    const std::vector<Case> cases = {
        {"basic", "\"ab\" = 1", 4, true},
        {"an escaped quote and backslash", "\"a\\\"b\\\\\"x", 8, true},
        {"literal: a backslash is a byte", "'a\\'x", 4, true},
        {"basic, not closed on its line", "\"ab\nc\"", 3, false},
        {"basic, a backslash before the line end", "\"ab\\\nc\"", 4, false},
        {"basic, CRLF", "\"ab\r\n\"", 4, false},
        {"multi-line, three closing quotes", "'''x'''y", 7, true},
        {"multi-line, four closing quotes", "'''x''''y", 8, true},
        {"multi-line, five closing quotes", "\"\"\"x\"\"\"\"\"y", 9, true},
        {"multi-line, six: the sixth is not the string's", "'''x''''''", 9, true},
        {"multi-line over lines, CRLF", "'''a\r\n[t]\r\n'''\r\n", 14, true},
        {"multi-line basic, escaped quotes", "\"\"\"a\\\"\"\"b\"\"\"", 12, true},
        {"multi-line, not closed", "'''x''\n", 7, false},
        {"empty", "\"\" = 1", 2, true},
    };
    for (const Case& c : cases) {
        const StringEnd e = ScanString(c.text, 0);
        EXPECT_EQ(e.end, c.end) << c.name;
        EXPECT_EQ(e.closed, c.closed) << c.name;
    }
}

TEST(KeyReader, NamesKeysAsAReaderDoes) {
    struct Case {
        std::string text;
        std::vector<std::string> parts;  // empty: no key
    };
    const std::vector<Case> cases = {
        {"model_provider ", {"model_provider"}},
        {" model_providers . openai_http", {"model_providers", "openai_http"}},
        {"\"model_providers\".'openai_http'", {"model_providers", "openai_http"}},
        {"\"open\\u0061i_http\"", {"openai_http"}},
        {"\"a.b\".c", {"a.b", "c"}},
        {"'C:\\x'", {"C:\\x"}},
        {"\"\"", {""}},
        {"a.", {}},
        {"\"a", {}},
        {"\"\\q\"", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> parts;
        std::size_t used = 0;
        const bool read = ReadKey(c.text, parts, used);
        // An empty list stands for a text that is refused. The key "" is not such a case: its list
        // has one part, the empty string, so it has to be read.
        EXPECT_EQ(read, !c.parts.empty()) << c.text;
        // parts is compared only after a successful read; what a refusal leaves in it is not laid
        // down here.
        if (read) {
            EXPECT_EQ(parts, c.parts) << c.text;
        }
    }
}

TEST(StatementScanner, AByteOrderMarkIsSetAside) {
    EXPECT_EQ(WithoutByteOrderMark("\xEF\xBB\xBF"
                                   "a = 1\n"),
              "a = 1\n");
    // A mark that is not at the start is content and stays.
    EXPECT_EQ(WithoutByteOrderMark("a = 1\n\xEF\xBB\xBF"), "a = 1\n\xEF\xBB\xBF");
    EXPECT_TRUE(ScansAsStatements("x = [\n1,\n]\n"));
    // Without the closing bracket the array takes the rest of the text and is malformed, so the
    // text does not split into statements.
    EXPECT_FALSE(ScansAsStatements("x = [\n1,\n"));
}

}  // namespace
}  // namespace codex::testing
