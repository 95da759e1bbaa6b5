// Which keys the wizard takes: only what an Authorization header can carry
// as the key itself.
#include <gtest/gtest.h>

#include <string>

#include "internal/codex/prompts_detail.hpp"

namespace codex {
namespace {

TEST(ApiKeyRule, TakesEveryPrintableAsciiKeyAndRefusesTheRest) {
    std::string printable;
    for (char c = '!'; c <= '~'; ++c) printable += c;
    const struct {
        std::string key;
        bool taken;
    } cases[] = {
        {"sk-qx-abc123", true},
        {printable, true},
        {"a\"b'c`d", true},  // quotes inside are part of a key
        {"\"sk-abc", true},  // one quote is not a wrapping
        {"Bearer", true},    // a word, not a prefix
        {"Bearer-sk-abc", true},
        {"\"\"", false},
        {"'sk-abc'", false},
        {"`sk-abc`", false},
        {"\u2018sk-abc\u2019", false},
        {"\u300csk-abc\u300d", false},
        {"Bearer sk-abc", false},
        {"bearer\tsk-abc", false},
        {"BEARER sk-abc", false},
        {"sk abc", false},
        {"sk\u00a0abc", false},
        {"sk\u3000abc", false},
        {"sk\x7f"
         "abc",
         false},
        {"sk\u0080abc", false},
        {"sk\x01"
         "abc",
         false},
        {"sk-\uff41bc", false},  // full-width a
        {"sk-\u00e9", false},
        {"sk-\xff", false},
        {"sk-\xe4\xbd", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.key));
        EXPECT_EQ(apiKeyProblem(c.key).empty(), c.taken);
    }
}

TEST(ApiKeyRule, NamesWhatIsWrong) {
    const struct {
        std::string key;
        std::string message;
    } cases[] = {
        {"sk-\xff", "API Key 不是有效的 UTF-8 文本，请重新输入。"},
        {"\"sk\u3000abc\"", "API Key 两端带有引号，请去掉引号后重新输入。"},
        {"Bearer sk-abc", "API Key 以 Bearer 开头，请去掉 Bearer 前缀后重新输入。"},
        // A space is named before any other character it comes with.
        {"\uff53k abc", "API Key 中间含有空白字符，请重新输入。"},
        {"sk\tabc", "API Key 中间含有空白字符，请重新输入。"},
        {"\uff53k\x1b", "API Key 含有控制字符，请重新输入。"},
        {"\uff53\uff4b", "API Key 含有全角字符或其他非 ASCII 字符，请切换到半角英文输入后重新输入。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.key));
        EXPECT_EQ(apiKeyProblem(c.key), c.message);
    }
}

}  // namespace
}  // namespace codex
