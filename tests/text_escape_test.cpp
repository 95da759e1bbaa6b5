// What the console shows of text from outside the tool: every character a
// terminal would act on or hide, as its code, in one place on the way out.
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "internal/codex/console.hpp"
#include "internal/codex/text.hpp"
#include "internal/codex/toml_check.hpp"

namespace codex::testing {
namespace {

TEST(EscapeUnprintable, ShowsEveryInvisibleOrControllingCharacterAsItsCode) {
    struct Case {
        const char* what;
        std::string in;
        std::string out;
    };
    // Some literals are split after a hex escape because C++ takes every hex digit that follows
    // into it: "\x9B31m" would not be the byte 9B and then "31m". The NUL case passes its length,
    // as the string would otherwise end at the NUL.
    const Case cases[] = {
        {"plain text", "model = \"o3\" # 模型 ü €", "model = \"o3\" # 模型 ü €"},
        {"a backslash, so that a written-out code is not taken for an escaped character", "a\\u202E\\",
         "a\\u005Cu202E\\u005C"},
        {"a character above U+FFFF that shows", "\xF0\x9F\x94\x91 key", "\xF0\x9F\x94\x91 key"},
        {"an escape sequence", "\x1B[2J\x1B]0;title\x07", "\\u001B[2J\\u001B]0;title\\u0007"},
        {"tab, line feed, carriage return", "a\tb\nc\r", "a\\u0009b\\u000Ac\\u000D"},
        {"NUL and DEL", std::string("a\0b\x7F", 4), "a\\u0000b\\u007F"},
        {"C1: CSI, NEL and the ends of the range",
         "\xC2\x9B"
         "31m\xC2\x85\xC2\x80\xC2\x9F",
         "\\u009B31m\\u0085\\u0080\\u009F"},
        {"no-break space stays",
         "a\xC2\xA0"
         "b",
         "a\xC2\xA0"
         "b"},
        {"bidi marks and overrides",
         "\xD8\x9C\xE2\x80\x8E\xE2\x80\x8F\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\xAE",
         "\\u061C\\u200E\\u200F\\u202A\\u202B\\u202C\\u202D\\u202E"},
        {"bidi isolates", "\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", "\\u2066\\u2067\\u2068\\u2069"},
        {"zero-width and other format characters",
         "\xE2\x80\x8B\xE2\x80\x8C\xE2\x80\x8D\xE2\x81\xA0\xEF\xBB\xBF\xC2\xAD",
         "\\u200B\\u200C\\u200D\\u2060\\uFEFF\\u00AD"},
        {"line and paragraph separators", "\xE2\x80\xA8\xE2\x80\xA9", "\\u2028\\u2029"},
        {"a tag character above U+FFFF", "\xF3\xA0\x80\x81", "\\uDB40\\uDC01"},
        {"a lone C1 byte",
         "a\x9B"
         "31m",
         "a\\x9B31m"},
        {"a cut sequence, then text",
         "\xE2\x80"
         "A",
         "\\xE2\\x80A"},
        {"an overlong slash", "\xC0\xAF", "\\xC0\\xAF"},
        {"a surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
    };
    for (const Case& c : cases) EXPECT_EQ(EscapeUnprintable(c.in), c.out) << c.what;
}

// Everything the console writes, through each of its ways out.
std::string written(const std::function<void()>& write) {
    // Nothing reads the pipes until write has returned, so what it writes must fit in a pipe's
    // buffer or it would block.
    int out[2];
    int err[2];
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::pipe(err), 0);
    {
        const ConsoleGuard guard(Console{-1, out[1], err[1]});
        write();
    }
    ::close(out[1]);
    ::close(err[1]);
    std::string text;
    // A read reports the end only when no write end is open, which is why both were closed first.
    // Standard output comes before standard error here, whatever the order of writing.
    for (const int fd : {out[0], err[0]}) {
        char buf[4096];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
        ::close(fd);
    }
    return text;
}

TEST(ConsoleText, OutsideTextIsEscapedOnTheWayOutAndTheToolsOwnWordsPassAsTheyAre) {
    const std::string outside = "/home/a/\x1B]0;TITLE\x07\x1B[2J\xC2\x9B\xE2\x80\xAE\\";
    // The title sequence, the screen clear, the one-character CSI, the right-to-left override and
    // the backslash come out as codes; the path in front of them stays.
    const std::string shown = "/home/a/\\u001B]0;TITLE\\u0007\\u001B[2J\\u009B\\u202E\\u005C";
    EXPECT_EQ(written([&] { errLine("读取 auth.json 失败: open " + outside + ": permission denied"); }),
              "读取 auth.json 失败: open " + shown + ": permission denied\n");
    EXPECT_EQ(written([&] { outLine("Codex Dir: " + outside); }), "Codex Dir: " + shown + "\n");
    EXPECT_EQ(written([&] { writeOut(std::string_view(outside)); }), shown);
    // A line feed inside the text is data and gets escaped, while errLine and outLine above add a
    // real one after the escaped text.
    EXPECT_EQ(written([&] { writeErr(outside + "\n"); }), shown + "\\u000A");
    // Line ends come from the console alone.
    EXPECT_EQ(written([] {
                  // An empty outLine is a bare line feed; returnOut puts a carriage return in
                  // front and adds no line feed.
                  outLine("请选择配置模式");
                  outLine("");
                  writeOut("输入模式编号 [默认 1]: ");
                  returnOut("此窗口将在 3 秒后自动关闭...");
              }),
              "请选择配置模式\n\n输入模式编号 [默认 1]: \r此窗口将在 3 秒后自动关闭...");
}

TEST(EscapeUnprintable, TheTomlReadersMessageIsShownWithNoRawControl) {
    const TomlReading reading = ReadToml("model = \"x\"\n\xE2\x80\xAE = 1\n", {});
    ASSERT_EQ(reading.verdict, TomlVerdict::Invalid);
    const std::string message = written([&] { errLine(DescribeTomlFault(reading.fault)); });
    EXPECT_EQ(message.rfind("line 2, column 1: ", 0), 0u) << message;
    // Two checks, because the code shows that the character was reported and the missing bytes
    // that it did not also pass through raw.
    EXPECT_NE(message.find("\\u202E"), std::string::npos) << message;
    EXPECT_EQ(message.find("\xE2\x80\xAE"), std::string::npos) << message;
}

}  // namespace
}  // namespace codex::testing
