// The manual pages (English and simplified Chinese) against the sources and
// against each other: every message the tool can print for the user is
// documented in both, word for word; the two pages have the same sections and
// name the same numbers (limits, permission bits, examples); and the pages as
// a formatter lays them out have no stray space in Chinese text.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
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

/// The source lines of a page that are not comments.
std::vector<std::string> pageLines(const std::string& rel) {
    std::vector<std::string> lines;
    const std::string text = pageText(rel);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (line.rfind(".\\\"", 0) != 0) lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

/// The headings of a page, in order: ".SH NAME" and ".SS Problems" as
/// "SH NAME" and "SS Problems".
std::vector<std::string> headings(const std::string& rel) {
    std::vector<std::string> out;
    for (const std::string& line : pageLines(rel))
        if (line.rfind(".SH ", 0) == 0 || line.rfind(".SS ", 0) == 0) out.push_back(line.substr(1));
    return out;
}

TEST(ManualPageTest, BothPagesHaveTheSameSectionsInTheSameOrder) {
    const std::vector<std::pair<std::string, std::string>> sections = {
        {"SH NAME", "SH 名称"},
        {"SH SYNOPSIS", "SH 概述"},
        {"SH DESCRIPTION", "SH 描述"},
        {"SH COMMANDS", "SH 命令"},
        {"SH MODES", "SH 模式"},
        {"SH STATES", "SH 状态"},
        {"SH FILES", "SH 文件"},
        {"SH BACKUPS", "SH 备份"},
        {"SH UNDO", "SH 撤销"},
        {"SH ENVIRONMENT", "SH 环境变量"},
        {"SH EXIT STATUS", "SH 退出状态"},
        {"SH DIAGNOSTICS", "SH 诊断信息"},
        {"SS Command line", "SS 命令行"},
        {"SS Status report", "SS 状态报告"},
        {"SS Problems", "SS 问题"},
        {"SS Wizard questions", "SS 向导的提问"},
        {"SS Wizard success", "SS 向导成功"},
        {"SS Wizard failures", "SS 向导失败"},
        {"SS Troubleshooting", "SS 出错时怎么办"},
        {"SH NOTES", "SH 附注"},
        {"SH EXAMPLES", "SH 示例"},
        {"SH SEE ALSO", "SH 参见"},
    };
    std::vector<std::string> english, chinese;
    for (const auto& [en, zh] : sections) {
        english.push_back(en);
        chinese.push_back(zh);
    }
    EXPECT_EQ(headings(kPages[0]), english);
    EXPECT_EQ(headings(kPages[1]), chinese);
}

/// The Chinese texts of the English page, one per line: from the first to
/// the last non-ASCII character of each line that has one. There they are
/// the tool's own messages, quoted.
std::vector<std::string> chineseTextsOf(const std::string& rel) {
    std::vector<std::string> out;
    for (const std::string& line : pageLines(rel)) {
        size_t first = std::string::npos, last = 0;
        for (size_t i = 0; i < line.size(); ++i) {
            if (static_cast<unsigned char>(line[i]) < 0x80) continue;
            if (first == std::string::npos) first = i;
            last = i;
        }
        if (first != std::string::npos) out.push_back(line.substr(first, last - first + 1));
    }
    return out;
}

TEST(ManualPageTest, TheChinesePageQuotesEveryMessageOfTheEnglishOne) {
    const std::vector<std::string> texts = chineseTextsOf(kPages[0]);
    ASSERT_GE(texts.size(), 30u);
    const std::string chinese = pageText(kPages[1]);
    for (const std::string& text : texts)
        EXPECT_NE(chinese.find(text), std::string::npos) << "only the English page has: " << text;
}

/// Every run of digits in a page's text, such as the limits "64" (MiB) and
/// "1000" (levels), the permission bits and the times of the examples.
std::set<std::string> numbersOf(const std::string& rel) {
    std::set<std::string> out;
    for (const std::string& line : pageLines(rel)) {
        size_t i = 0;
        while (i < line.size()) {
            if (line[i] < '0' || line[i] > '9') {
                ++i;
                continue;
            }
            const size_t start = i;
            while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
            out.insert(line.substr(start, i - start));
        }
    }
    return out;
}

TEST(ManualPageTest, BothPagesNameTheSameLimitsAndNumbers) {
    const std::set<std::string> english = numbersOf(kPages[0]);
    const std::set<std::string> chinese = numbersOf(kPages[1]);
    for (const char* limit : {"64", "16", "1000", "256", "0600", "0644", "0755"})
        EXPECT_EQ(english.count(limit), 1u) << "the English page lacks " << limit;
    for (const std::string& n : english) EXPECT_EQ(chinese.count(n), 1u) << "only the English page has " << n;
    for (const std::string& n : chinese) EXPECT_EQ(english.count(n), 1u) << "only the Chinese page has " << n;
}

/// Whether the UTF-8 character starting at s[i] is Chinese: an ideograph or
/// a Chinese (full-width) punctuation mark. `punct` tells which.
bool chineseAt(const std::string& s, size_t i, bool* punct) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0xE0 || c >= 0xF0 || i + 2 >= s.size()) return false;
    const unsigned code = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
                          (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
    const bool mark = (code >= 0x3000 && code <= 0x303F) || (code >= 0xFF00 && code <= 0xFFEF) || code == 0x201C ||
                      code == 0x201D;
    if (punct != nullptr) *punct = mark;
    return mark || (code >= 0x2E80 && code <= 0x9FFF);
}

/// The start of the UTF-8 character that ends just before s[i].
size_t previousChar(const std::string& s, size_t i) {
    size_t j = i - 1;
    while (j > 0 && (static_cast<unsigned char>(s[j]) & 0xC0u) == 0x80u) --j;
    return j;
}

/// The lines of a formatted page in which a space follows or precedes a
/// Chinese punctuation mark or stands between two Chinese characters, as
/// where a formatter joined two source lines. The success banner spaces its
/// characters on purpose.
std::vector<std::string> straySpaces(const std::string& rendered) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < rendered.size()) {
        size_t end = rendered.find('\n', start);
        if (end == std::string::npos) end = rendered.size();
        const std::string line = rendered.substr(start, end - start);
        start = end + 1;
        if (line.find("配 置 完 成") != std::string::npos) continue;
        for (size_t i = line.find_first_not_of(' '); i != std::string::npos && i < line.size(); ++i) {
            if (line[i] != ' ') continue;
            size_t next = line.find_first_not_of(' ', i);
            if (next == std::string::npos) break;
            bool punct = false;
            bool nextPunct = false;
            const bool before = chineseAt(line, previousChar(line, i), &punct);
            const bool after = chineseAt(line, next, &nextPunct);
            if ((before && (punct || after)) || (after && nextPunct)) {
                out.push_back(line);
                break;
            }
            i = next;
        }
    }
    return out;
}

/// A program found in $PATH, or "".
std::string inSearchPath(const std::string& name) {
    const char* env = std::getenv("PATH");
    std::string path = env == nullptr ? "" : env;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        const std::string candidate = path.substr(start, end - start) + "/" + name;
        if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return "";
}

/// A formatter's text with overstrikes (bold as "c\bc", underline as
/// "_\bc") taken out.
std::string withoutOverstrike(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\b' && !out.empty()) {
            out.erase(previousChar(out, out.size()));
            continue;
        }
        out += s[i];
    }
    return out;
}

/// A formatter of manual pages and its arguments for terminal text of a
/// given width, such as `man` runs on Linux (groff) and on macOS 13 and
/// later (mandoc).
struct Formatter {
    std::string program;
    std::vector<std::string> args;
};

/// The formatters found in PATH, set for `columns` columns (0: their own
/// default), and the names of those missing.
std::pair<std::vector<Formatter>, std::string> formatters(int columns) {
    std::vector<Formatter> found;
    std::string missing;
    if (std::string groff = inSearchPath("groff"); groff.empty()) {
        missing += " groff";
    } else {
        found.push_back({groff, {"-k", "-man", "-Tutf8", "-P-cbou"}});
        if (columns > 0) found.back().args.push_back("-rLL=" + std::to_string(columns) + "n");
    }
    if (std::string mandoc = inSearchPath("mandoc"); mandoc.empty()) {
        missing += " mandoc";
    } else {
        found.push_back({mandoc, {"-T", "utf8"}});
        if (columns > 0) found.back().args.insert(found.back().args.end(), {"-O", "width=" + std::to_string(columns)});
    }
    return {found, missing};
}

/// The configured pages, with the version and the endpoint filled in, which
/// lie in the build folder beside the tool.
std::vector<std::string> configuredPages() {
    const std::filesystem::path buildDir = std::filesystem::path(toolBinary()).parent_path();
    std::vector<std::string> pages;
    for (const char* rel : kPages) {
        const std::string page = rel;
        pages.push_back((buildDir / page.substr(0, page.size() - 3)).string());  // without ".in"
    }
    return pages;
}

/// The page as the formatter lays it out, overstrikes taken out.
std::string formatted(const Formatter& formatter, const std::string& page) {
    RunOptions run;
    run.args = formatter.args;
    run.args.push_back(page);
    // groff finds its passes (preconv, troff, grotty) through PATH. In a
    // locale that is not UTF-8 it gives a Chinese character one column.
    const char* path = std::getenv("PATH");
#ifdef __APPLE__
    const char* const utf8Locale = "en_US.UTF-8";
#else
    const char* const utf8Locale = "C.UTF-8";
#endif
    run.env = {{"PATH", path == nullptr ? "/usr/bin:/bin" : path}, {"LC_ALL", utf8Locale}};
    const RunResult result = runTool(run, formatter.program);
    EXPECT_EQ(result.exitCode, 0) << formatter.program << " " << page << ": " << result.err;
    const std::string text = withoutOverstrike(result.out);
    EXPECT_NE(text.find("已经可以打开 Codex 并使用。"), std::string::npos) << formatter.program << " " << page;
    return text;
}

TEST(ManualPageTest, FormattedPagesHaveNoStraySpaceInChineseText) {
    const auto [found, missing] = formatters(0);
    if (found.empty()) GTEST_SKIP() << "neither groff nor mandoc is installed";
    for (const std::string& page : configuredPages()) {
        ASSERT_TRUE(pathExists(page)) << page;
        for (const Formatter& formatter : found)
            for (const std::string& line : straySpaces(formatted(formatter, page)))
                ADD_FAILURE() << formatter.program << " " << page << ": " << line;
    }
}

/// The columns a terminal gives a line of UTF-8 text: two for a wide (East
/// Asian) character, such as an ideograph or a full-width punctuation mark,
/// one for any other.
size_t displayWidth(const std::string& line) {
    size_t columns = 0;
    for (size_t i = 0; i < line.size();) {
        const auto c = static_cast<unsigned char>(line[i]);
        const size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        unsigned code = length == 1 ? c : c & (0x7Fu >> length);
        for (size_t k = 1; k < length && i + k < line.size(); ++k)
            code = (code << 6) | (static_cast<unsigned char>(line[i + k]) & 0x3Fu);
        const bool wide = (code >= 0x1100 && code <= 0x115F) || (code >= 0x2E80 && code <= 0xA4CF && code != 0x303F) ||
                          (code >= 0xAC00 && code <= 0xD7A3) || (code >= 0xF900 && code <= 0xFAFF) ||
                          (code >= 0xFE10 && code <= 0xFE19) || (code >= 0xFE30 && code <= 0xFE6F) ||
                          (code >= 0xFF00 && code <= 0xFF60) || (code >= 0xFFE0 && code <= 0xFFE6) ||
                          (code >= 0x20000 && code <= 0x3FFFD);
        columns += wide ? 2 : 1;
        i += length;
    }
    return columns;
}

/// The lines of a formatted page wider than `columns`, with their widths.
/// The two lines of the mode menu, quoted as the tool prints them, keep
/// their width.
std::vector<std::string> widerLines(const std::string& rendered, size_t columns) {
    const std::string menu[] = {
        "1. provider  (推荐，最稳定；如果你之前使用的是账号登录/订阅，切换到此方案后可能查不到历史聊天记录)",
        "2. simple    (会继承账号登录/订阅的聊天记录，不会导致查不到历史聊天记录；但存在新线程前几次失败的已知问题)",
    };
    std::vector<std::string> out;
    size_t start = 0;
    while (start < rendered.size()) {
        size_t end = rendered.find('\n', start);
        if (end == std::string::npos) end = rendered.size();
        const std::string line = rendered.substr(start, end - start);
        start = end + 1;
        if (displayWidth(line) <= columns) continue;
        if (trimSpaces(line) == menu[0] || trimSpaces(line) == menu[1]) continue;
        out.push_back(std::to_string(displayWidth(line)) + ": " + line);
    }
    return out;
}

TEST(ManualPageTest, FormattedPagesFitSeventyEightColumns) {
    const auto [found, missing] = formatters(78);
    for (const std::string& page : configuredPages()) {
        ASSERT_TRUE(pathExists(page)) << page;
        for (const Formatter& formatter : found)
            for (const std::string& line : widerLines(formatted(formatter, page), 78))
                ADD_FAILURE() << formatter.program << " " << page << " is wider than 78 columns in " << line;
    }
    if (!missing.empty()) GTEST_SKIP() << "not installed, so not checked:" << missing;
}

// macOS's man lays a page out at the terminal's width. At 60 columns the
// examples of both pages are wider than the line; the Chinese page's text
// must break as well as the English one's.
TEST(ManualPageTest, TheChinesePageFitsSixtyColumnsAsTheEnglishOneDoes) {
    const auto [found, missing] = formatters(60);
    const std::vector<std::string> pages = configuredPages();
    for (const Formatter& formatter : found) {
        const std::vector<std::string> english = widerLines(formatted(formatter, pages[0]), 60);
        const std::vector<std::string> chinese = widerLines(formatted(formatter, pages[1]), 60);
        std::string listing;
        for (const std::string& line : chinese) listing += "\n" + line;
        EXPECT_LE(chinese.size(), english.size())
            << formatter.program << ": the Chinese page has " << chinese.size() << " lines wider than 60 columns, the "
            << "English one " << english.size() << ":" << listing;
    }
    if (!missing.empty()) GTEST_SKIP() << "not installed, so not checked:" << missing;
}

TEST(ManualPageTest, WidthCheckCountsWideCharactersTwice) {
    struct Case {
        std::string line;
        size_t width;
    };
    const std::vector<Case> cases = {
        {"", 0},
        {"abc", 3},
        {"配置", 4},
        {"备份（见撤销）。", 16},
        {"~/.codex/目录名/", 16},
        {"“x”", 3},               // quotation marks are narrow outside East Asian locales
        {"\xF0\xA0\x80\x80", 2},  // U+20000, beyond the basic plane
    };
    for (const Case& c : cases) EXPECT_EQ(displayWidth(c.line), c.width) << c.line;
    EXPECT_TRUE(widerLines("       " + std::string(71, 'x') + "\n", 78).empty());
    EXPECT_EQ(widerLines("       " + std::string(70, 'x') + "配\n", 78).size(), 1u);
    EXPECT_TRUE(widerLines("              1. provider  "
                           "(推荐，最稳定；如果你之前使用的是账号登录/订阅，切换到此方案后可能查不到历史聊天记录)\n",
                           78)
                    .empty());
}

TEST(ManualPageTest, StraySpaceCheckFindsJoinedChineseLines) {
    EXPECT_EQ(straySpaces("       它询问模式， 然后询问 Key。\n"),
              std::vector<std::string>{"       它询问模式， 然后询问 Key。"});
    EXPECT_EQ(straySpaces("中转 服务\n"), std::vector<std::string>{"中转 服务"});
    EXPECT_EQ(straySpaces("读取 config.toml （用于检查）\n"),
              std::vector<std::string>{"读取 config.toml （用于检查）"});
    EXPECT_TRUE(straySpaces("       让 Codex 桌面应用使用 Qelvix 中转服务，(见 MODES)。\n").empty());
    EXPECT_TRUE(straySpaces("                        配 置 完 成\n").empty());
    EXPECT_EQ(withoutOverstrike("你\b你a\ba_\bb"), "你ab");
}

}  // namespace
}  // namespace codex::testing
