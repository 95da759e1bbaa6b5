// The manual pages (English and simplified Chinese) against the sources: every
// message the tool can print for the user must be documented in both, word for
// word.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/harness.hpp"

namespace codex::testing {
namespace {

const std::string kSourceDir = CODEX_SOURCE_DIR;

/// The string literals of a C++ source, as written (escapes not decoded).
/// Comments and character literals are skipped.
std::vector<std::string> stringLiterals(const std::string& src) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < src.size()) {
        if (src.compare(i, 2, "//") == 0) {
            i = src.find('\n', i);
            if (i == std::string::npos) break;
        } else if (src.compare(i, 2, "/*") == 0) {
            i = src.find("*/", i + 2);
            if (i == std::string::npos) break;
            i += 2;
        } else if (src[i] == '"' || src[i] == '\'') {
            const char quote = src[i++];
            std::string text;
            while (i < src.size() && src[i] != quote) {
                if (src[i] == '\\' && i + 1 < src.size()) text += src[i++];
                text += src[i++];
            }
            ++i;
            if (quote == '"') out.push_back(text);
        } else {
            ++i;
        }
    }
    return out;
}

bool hasNonASCII(const std::string& s) {
    for (unsigned char c : s)
        if (c >= 0x80) return true;
    return false;
}

std::string trimSpaces(const std::string& s) {
    const size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

/// The user-facing texts of one literal: each line (split at \n and \r),
/// cut after its first ": " since an error text or argument follows there,
/// without outer spaces. Only the Chinese texts count: the English labels
/// are short and shared by several lines.
std::vector<std::string> messagesOf(const std::string& written) {
    std::string literal;
    for (size_t i = 0; i < written.size(); ++i) {
        if (written[i] == '\\' && i + 1 < written.size() && (written[i + 1] == 'n' || written[i + 1] == 'r')) {
            literal += '\n';
            ++i;
        } else {
            literal += written[i];
        }
    }
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= literal.size()) {
        size_t end = literal.find('\n', start);
        if (end == std::string::npos) end = literal.size();
        std::string line = literal.substr(start, end - start);
        const size_t colon = line.find(": ");
        if (colon != std::string::npos) line.resize(colon + 1);
        line = trimSpaces(line);
        if (hasNonASCII(line)) out.push_back(line);
        start = end + 1;
    }
    return out;
}

/// The pages, relative to the source folder.
const char* const kPages[] = {"man/codex-qelvix-config.1.in", "man/zh_CN/codex-qelvix-config.1.in"};

/// The page's text with the roff escapes it uses for plain characters and
/// fonts undone.
std::string pageText(const std::string& rel) {
    std::string page = readFile(kSourceDir + "/" + rel);
    std::string out;
    for (size_t i = 0; i < page.size(); ++i) {
        if (page[i] != '\\' || i + 1 == page.size()) {
            out += page[i];
            continue;
        }
        const char next = page[++i];
        if (next == '-')
            out += '-';
        else if (next == 'e')
            out += '\\';
        else if (next == '&')
            continue;
        else if (next == 'f' && i + 1 < page.size())
            ++i;  // \fB, \fI, \fR, \fP
        else
            out += std::string("\\") + next;
    }
    return out;
}

TEST(ManualPageTest, DocumentsEveryMessageTheToolPrints) {
    std::vector<std::string> messages;
    for (const auto& entry : std::filesystem::directory_iterator(kSourceDir + "/internal/codex")) {
        const std::string ext = entry.path().extension().string();
        if (ext != ".cpp" && ext != ".hpp") continue;
        for (const std::string& literal : stringLiterals(readFile(entry.path().string())))
            for (const std::string& message : messagesOf(literal)) messages.push_back(message);
    }
    // The tool's own texts are many; an extraction that found few is broken.
    ASSERT_GE(messages.size(), 30u);
    for (const char* rel : kPages) {
        const std::string page = pageText(rel);
        for (const std::string& message : messages) {
            // The closing countdown is only ever shown on Windows, which this
            // build never reports as its platform.
            if (message.find("此窗口将在") != std::string::npos || message.find("秒后自动关闭") != std::string::npos)
                continue;
            EXPECT_TRUE(page.find(message) != std::string::npos) << "not in " << rel << ": " << message;
        }
    }
}

TEST(ManualPageTest, MessageExtractionCutsLinesAndErrorSlots) {
    struct Case {
        std::string literal;
        std::vector<std::string> messages;
    };
    const std::vector<Case> cases = {
        {R"(检测 Codex 进程失败: )", {"检测 Codex 进程失败:"}},
        {R"(\r此窗口将在 0 秒后自动关闭...            \n)", {"此窗口将在 0 秒后自动关闭..."}},
        {R"(auth.json 解析失败: the top-level value is )", {"auth.json 解析失败:"}},
        {R"(  codex-qelvix-config            进入交互式配置向导\n)",
         {"codex-qelvix-config            进入交互式配置向导"}},
        {R"(输入模式编号 [默认 1]: )", {"输入模式编号 [默认 1]:"}},
        {R"(Usage:\n)", {}},
        {R"(a\n你\n\nb: 好)", {"你"}},
    };
    for (const Case& c : cases) EXPECT_EQ(messagesOf(c.literal), c.messages) << c.literal;

    EXPECT_EQ(stringLiterals(R"(x('"'); y("a\"b"); // "c"
/* "d" */ z("e"))"),
              (std::vector<std::string>{R"(a\"b)", "e"}));
}

}  // namespace
}  // namespace codex::testing
