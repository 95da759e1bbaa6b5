// auth.json: the bytes the tool writes, the JSON writer behind them, and the
// checks of an auth.json found on disk.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/codex/auth_json.hpp"
#include "internal/codex/error.hpp"
#include "internal/codex/json.hpp"
#include "support/harness.hpp"

namespace codex {
namespace {

using namespace std::string_literals;
using testing::TempDir;
using testing::writeFile;

const std::string kModeProblem = "auth.json 的 auth_mode 不是 apikey。";
const std::string kKeyProblem = "auth.json 缺少 OPENAI_API_KEY。";
const std::string kParsePrefix = "auth.json 解析失败: ";

std::string authText(const std::string& key, ConfigMode mode = ModeProvider) {
    const Result<std::string> r = buildAuthJSON(BuildDesiredConfig(mode, key));
    EXPECT_TRUE(r);
    return *r;
}

TEST(AuthJson, TextIsTheFourLines) {
    EXPECT_EQ(authText("sk-Abc_123-xyz"),
              "{\n"
              "  \"OPENAI_API_KEY\": \"sk-Abc_123-xyz\",\n"
              "  \"auth_mode\": \"apikey\"\n"
              "}\n");
    EXPECT_EQ(authText(""), "{\n  \"OPENAI_API_KEY\": \"\",\n  \"auth_mode\": \"apikey\"\n}\n");
    // Neither the mode nor the base URL reaches the file.
    DesiredConfig odd{ModeSimple, "https://elsewhere.example/v9", "k"};
    EXPECT_EQ(buildAuthJSON(odd).value_or(""), authText("k", ModeProvider));
    EXPECT_EQ(authText("k", ModeSimple), authText("k", ModeProvider));
}

TEST(AuthJson, KeyEscapes) {
    struct Case {
        std::string key;
        std::string body;  // between the quotes of line 2
    };
    const std::vector<Case> cases = {
        {"a\"b\\c", "a\\\"b\\\\c"},
        {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
        {"\x01\x1f\x0b"s + "\0"s, "\\u0001\\u001f\\u000b\\u0000"},
        {"\x7f/", "\x7f/"},
        {"<a>&", "\\u003ca\\u003e\\u0026"},
        {"x\xe2\x80\xa8y\xe2\x80\xa9z", "x\\u2028y\\u2029z"},
        {"é中😀\xe2\x80\xa7\xe2\x80\xaa", "é中😀\xe2\x80\xa7\xe2\x80\xaa"},
        // Each byte that is not part of valid UTF-8 becomes \ufffd.
        {"a\xff"
         "b",
         "a\\ufffdb"},
        {"\xe2\x80"
         "x",
         "\\ufffd\\ufffdx"},                                   // truncated sequence
        {"\xc0\xaf", "\\ufffd\\ufffd"},                        // overlong "/"
        {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},             // surrogate
        {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // above U+10FFFF
        {"\x80\xe4\xb8\xad", "\\ufffd中"},
        {"\xf0\x9f\x98", "\\ufffd\\ufffd\\ufffd"},  // text ends inside a sequence
    };
    for (const Case& c : cases) {
        EXPECT_EQ(authText(c.key), "{\n  \"OPENAI_API_KEY\": \"" + c.body + "\",\n  \"auth_mode\": \"apikey\"\n}\n")
            << c.body;
    }
}

TEST(JsonWriter, NestedObjectsBooleansAndEmptyObjects) {
    JsonObject inner;
    inner.add("flag", true).add("off", false).add("empty", JsonObject{});
    JsonObject outer;
    outer.add("a<&>", "v").add("inner", inner).add("z", "");
    const Result<std::string> r = EncodeJson(outer);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r,
              "{\n"
              "  \"a\\u003c\\u0026\\u003e\": \"v\",\n"
              "  \"inner\": {\n"
              "    \"flag\": true,\n"
              "    \"off\": false,\n"
              "    \"empty\": {}\n"
              "  },\n"
              "  \"z\": \"\"\n"
              "}");
    EXPECT_EQ(EncodeJson(JsonObject{}).value_or(""), "{}");
}

class ValidateAuth : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = dir / "auth.json";
    std::vector<std::string> check(const std::string& content) {
        writeFile(path, content);
        return validateAuth(path);
    }
};

TEST_F(ValidateAuth, WrittenTextsReadBack) {
    const std::vector<std::string> keys = {
        "sk-plain", "a\"b\\c", "<tag>&amp;", "x\xe2\x80\xa8y\xe2\x80\xa9", "ключ-密钥-😀", "  padded  ", "tab\there",
    };
    for (const std::string& key : keys) {
        const std::string text = authText(key);
        EXPECT_TRUE(check(text).empty()) << key;
        const auto parsed = nlohmann::json::parse(text);
        EXPECT_EQ(parsed.at("OPENAI_API_KEY").get<std::string>(), key);
        EXPECT_EQ(parsed.at("auth_mode").get<std::string>(), "apikey");
        EXPECT_EQ(parsed.size(), 2u);
    }
    // Invalid bytes come back as U+FFFD, one per byte.
    const std::string text = authText("k\xff\xfe-1");
    EXPECT_TRUE(check(text).empty());
    EXPECT_EQ(nlohmann::json::parse(text).at("OPENAI_API_KEY").get<std::string>(), "k\xef\xbf\xbd\xef\xbf\xbd-1");
    // An empty key is written, and then reported as missing.
    EXPECT_EQ(check(authText("")), std::vector<std::string>{kKeyProblem});
}

TEST_F(ValidateAuth, ChecksTable) {
    const std::vector<std::string> none;
    const std::vector<std::string> mode = {kModeProblem};
    const std::vector<std::string> key = {kKeyProblem};
    const std::vector<std::string> both = {kModeProblem, kKeyProblem};
    struct Case {
        std::string content;
        std::vector<std::string> problems;
    };
    const std::vector<Case> cases = {
        {R"({"OPENAI_API_KEY": "k", "auth_mode": "apikey"})", none},
        {" \r\n\t{\"auth_mode\":\"apikey\",\"OPENAI_API_KEY\":\"k\"}\n\n ", none},
        {"null", both},
        {" null\n", both},
        {"{}", both},
        {R"({"OPENAI_API_KEY": "k"})", mode},
        {R"({"OPENAI_API_KEY": "k", "auth_mode": "APIKEY"})", mode},
        {R"({"OPENAI_API_KEY": "k", "auth_mode": " apikey"})", mode},
        {R"({"OPENAI_API_KEY": "k", "auth_mode": "apikey "})", mode},
        {R"({"OPENAI_API_KEY": "k", "auth_mode": 1})", mode},
        {R"({"OPENAI_API_KEY": "k", "auth_mode": null})", mode},
        {R"({"OPENAI_API_KEY": "k", "auth_mode": ["apikey"]})", mode},
        {R"({"OPENAI_API_KEY": "k", "auth_mode": {"v": "apikey"}})", mode},
        {R"({"OPENAI_API_KEY": "k", "AUTH_MODE": "apikey"})", mode},
        {R"({"OPENAI_API_KEY": "k", "auth_mode": "api\u006bey"})", none},
        {R"({"auth_mode": "apikey"})", key},
        {R"({"auth_mode": "apikey", "OPENAI_API_KEY": " \t "})", key},
        {R"({"auth_mode": "apikey", "OPENAI_API_KEY": "\u3000\n"})", key},
        {R"({"auth_mode": "apikey", "OPENAI_API_KEY": 12345})", key},
        {R"({"auth_mode": "apikey", "OPENAI_API_KEY": true})", key},
        {R"({"auth_mode": "apikey", "OPENAI_API_KEY": null})", key},
        {R"({"auth_mode": "apikey", "openai_api_key": "k"})", key},
        {R"({"auth_mode": "apikey", "OPENAI_API_KEY": "  k \t"})", none},
        {R"({"auth_mode": "chatgpt", "OPENAI_API_KEY": ""})", both},
        // Further members of any type are ignored, also nested ones that
        // repeat the two names.
        {R"({"OPENAI_API_KEY": "k", "auth_mode": "apikey", "tokens": {"auth_mode": 1, "OPENAI_API_KEY": null},
            "list": [1, "x", {"auth_mode": "no"}], "n": -1.5e3, "b": false, "z": null})",
         none},
        {R"({"nested": {"auth_mode": "apikey", "OPENAI_API_KEY": "k"}})", both},
        // A repeated member counts with its last occurrence.
        {R"({"auth_mode": "apikey", "OPENAI_API_KEY": "k", "auth_mode": "chatgpt"})", mode},
        {R"({"auth_mode": "x", "OPENAI_API_KEY": "", "auth_mode": "apikey", "OPENAI_API_KEY": "k"})", none},
        {R"({"auth_mode": "apikey", "OPENAI_API_KEY": "k", "OPENAI_API_KEY": {"k": "v"}})", key},
        {R"({"auth_mode": "apikey", "OPENAI_API_KEY": [], "OPENAI_API_KEY": "k"})", none},
    };
    for (const Case& c : cases) EXPECT_EQ(check(c.content), c.problems) << c.content;
}

TEST_F(ValidateAuth, ParseFailuresStopTheChecks) {
    const std::vector<std::string> texts = {
        "",
        " \n\t\r ",
        R"({"OPENAI_API_KEY": "k", "auth_mode": "apikey"} x)",
        R"({"OPENAI_API_KEY": "k", "auth_mode": "apikey"}{})",
        "[]",
        R"([{"OPENAI_API_KEY": "k", "auth_mode": "apikey"}])",
        R"("apikey")",
        "0",
        "true",
        "false",
        R"({"OPENAI_API_KEY": "k", "auth_mode": "apikey",})",
        R"({'auth_mode': 'apikey'})",
        "// comment\n{}",
        "{\"a\": NaN}",
        "nul",
    };
    for (const std::string& text : texts) {
        const std::vector<std::string> problems = check(text);
        ASSERT_EQ(problems.size(), 1u) << text;
        EXPECT_EQ(problems[0].rfind(kParsePrefix, 0), 0u) << problems[0];
        EXPECT_GT(problems[0].size(), kParsePrefix.size()) << text;
    }
}

TEST_F(ValidateAuth, UnreadableFileIsOneReadProblem) {
    testing::makeDirs(dir / "auth.json");
    writeFile(dir / "auth.json/inner", "x");
    EXPECT_EQ(validateAuth(path), std::vector<std::string>{"读取 auth.json 失败: read " + path + ": is a directory"});
    EXPECT_EQ(validateAuth(dir / "missing.json"),
              std::vector<std::string>{"读取 auth.json 失败: open " + (dir / "missing.json") +
                                       ": no such file or directory"});
}

// A file larger than any Codex or the tool writes is a problem of its own,
// found from its size before a byte is parsed; one just within the limit is
// read in full, in the shapes that once cost time or memory out of
// proportion to it.
TEST_F(ValidateAuth, AFileOverFourMebibytesIsNotParsedAndOneWithinIsReadInFull) {
    const size_t limit = size_t{4} << 20;
    const std::string tooLarge = "auth.json 过大（超过 4 MiB），无法检查。";
    std::string keyed = "{\"auth_mode\": \"apikey\", \"OPENAI_API_KEY\": \"sk-";
    keyed.append(limit - keyed.size() - 2, 'k');
    keyed += "\"}";
    ASSERT_EQ(keyed.size(), limit);
    EXPECT_EQ(check(keyed), std::vector<std::string>{});
    EXPECT_EQ(check(keyed + "\n"), std::vector<std::string>{tooLarge});
    EXPECT_EQ(check(std::string(limit + 1, '[')), std::vector<std::string>{tooLarge});

    // The key's name with a value that is not a string, then many members:
    // each later token once wiped the room taken for the key.
    std::string members = "{\"OPENAI_API_KEY\": 1";
    while (members.size() < limit - 64) members += ", \"k" + std::to_string(members.size()) + "\": \"v\"";
    members += "}";
    EXPECT_EQ(check(members), (std::vector<std::string>{kModeProblem, kKeyProblem}));
    const std::vector<std::string> deep = check(std::string(limit, '['));
    ASSERT_EQ(deep.size(), 1u);
    EXPECT_EQ(deep[0].rfind(kParsePrefix, 0), 0u) << deep[0];
}

// A parse error must describe the fault and where it is, and never echo what
// the file holds: a key next to the fault would otherwise reach the screen.
TEST_F(ValidateAuth, ParseErrorsNeverQuoteTheKey) {
    const std::string secret = "sk-Q7zXw4PmLr9TbN2vKc8YhJ3dGf6S";
    const std::string digits = "73910284657382910465";
    struct Case {
        std::string content;
        std::string secret;
    };
    const std::vector<Case> cases = {
        {"{\"OPENAI_API_KEY\": \"" + secret, secret},            // unterminated string
        {"{\"OPENAI_API_KEY\": \"" + secret + "\n\"}", secret},  // raw line feed in the string
        {"{\"OPENAI_API_KEY\": \"" + secret.substr(0, 12) + "\x01" + secret.substr(12) + "\"}", secret},
        {"{\"OPENAI_API_KEY\": \"" + secret + "\x1f\"}", secret},
        {"{\"OPENAI_API_KEY\": \"" + secret.substr(0, 10) + "\xff" + secret.substr(10) + "\"}", secret},
        {"{\"OPENAI_API_KEY\": \"" + secret + "\xc0\xaf\"}", secret},
        {"{\"OPENAI_API_KEY\": \"" + secret + "\\q\"}", secret},                // bad escape
        {"{\"OPENAI_API_KEY\": \"" + secret + "\\u12zz\"}", secret},            // bad \u escape
        {"{\"OPENAI_API_KEY\": \"" + secret + "\\ud800abc\"}", secret},         // lone surrogate
        {"{\"OPENAI_API_KEY\": \"" + secret + "\\", secret},                    // ends after a backslash
        {"{\"OPENAI_API_KEY\": \"" + secret + "\", \"n\": 1e999999}", secret},  // number overflow after the key
        {"{\"OPENAI_API_KEY\": \"" + secret + "\" \"auth_mode\": \"apikey\"}", secret},
        {"{\"OPENAI_API_KEY\": " + secret + "}", secret},  // unquoted
        {"{\"" + secret + "\": }", secret},                // the key as a member name
        {"{\"" + secret + "\x02\": 1}", secret},
        {"{\"auth_mode\": \"apikey\"} \"" + secret + "\"", secret},  // trailing text
        {"[\"" + secret + "\"", secret},
        {"\"" + secret + "\"", secret},
        {"{\"OPENAI_API_KEY\": " + digits + "e999999}", digits},  // the key as a huge number
        {"{\"OPENAI_API_KEY\": -" + digits + ".e1}", digits},
        {"{\"OPENAI_API_KEY\": " + digits + "x}", digits},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> problems = check(c.content);
        ASSERT_EQ(problems.size(), 1u) << problems.front();
        const std::string& text = problems[0];
        EXPECT_EQ(text.rfind(kParsePrefix, 0), 0u) << text;
        for (size_t at = 0; at + 6 <= c.secret.size(); ++at) {
            ASSERT_EQ(text.find(c.secret.substr(at, 6)), std::string::npos) << text;
        }
        // The position of the fault is given.
        EXPECT_NE(text.find_first_of("0123456789", kParsePrefix.size()), std::string::npos) << text;
    }
}

// The kind of token the reader found is part of its description, even when
// the file's bytes spell the same token.
TEST_F(ValidateAuth, ParseErrorsNameTheTokenFound) {
    EXPECT_EQ(check(":{m\"od; exp}}"),
              std::vector<std::string>{std::string(kParsePrefix) +
                                       "parse error at line 1, column 1: syntax error while parsing value - "
                                       "unexpected ':'; expected '[', '{', or a literal"});
}

}  // namespace
}  // namespace codex
