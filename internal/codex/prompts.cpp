#include "internal/codex/prompts.hpp"

#include <unistd.h>

#include <cctype>
#include <utility>

#include "internal/codex/console.hpp"
#include "internal/codex/error.hpp"
#include "internal/codex/hidden_entry.hpp"
#include "internal/codex/prompts_detail.hpp"
#include "internal/codex/secret.hpp"
#include "internal/codex/text.hpp"

namespace codex {

Result<ConfigMode> promptMode() {
    for (;;) {
        outLine("请选择配置模式");
        outLine("1. provider  (推荐，最稳定；如果你之前使用的是账号登录/订阅，切换到此方案后可能查不到历史聊天记录)");
        outLine(
            "2. simple    (会继承账号登录/订阅的聊天记录，不会导致查不到历史聊天记录；但存在新线程前几次失败的已知问题)");
        writeOut("输入模式编号 [默认 1]: ");
        CODEX_TRY_ASSIGN(auto line, readConsoleLine());
        const std::string_view answer = TrimSpace(line);
        if (answer.empty() || answer == "1") return ModeProvider;
        if (answer == "2") return ModeSimple;
        outLine("请输入 1 或 2。");
    }
}

Result<bool> promptContinue() {
    writeOut("是否继续？[y/N] ");
    CODEX_TRY_ASSIGN(auto line, readConsoleLine());
    const std::string_view answer = TrimSpace(line);
    return answer == "y" || answer == "Y";
}

namespace {

// Writes `prompt`, reads one line (hidden on a terminal) and trims it.
Result<std::string> readLinePrompt(std::string_view prompt) {
    const int in = console().in;
    Result<std::string> line = std::string();
    if (::isatty(in)) {
        {
            // Echo goes off before the prompt shows: whatever is typed once
            // the prompt is visible stays hidden.
            HiddenEntry hidden(in, console().out, prompt);
            writeOut(prompt);
            line = readConsoleLine();
        }
        // The Enter that ended the entry was not echoed either.
        outLine("");
    } else {
        writeOut(prompt);
        line = readConsoleLine();
    }
    if (!line) return line;
    WipeOnExit wipeLine(*line);
    return std::string(TrimSpace(*line));
}

}  // namespace

std::string_view apiKeyProblem(std::string_view key) {
    for (std::string_view rest = key; !rest.empty();) {
        const size_t n = Utf8SequenceLength(rest);
        if (n == 0) return "API Key 不是有效的 UTF-8 文本，请重新输入。";
        rest.remove_prefix(n);
    }
    // Quotes copied along with the key, in ASCII or in the forms a Chinese
    // input method gives.
    for (const auto& [open, close] : {std::pair<std::string_view, std::string_view>{"\"", "\""},
                                      {"'", "'"},
                                      {"`", "`"},
                                      {"\u201c", "\u201d"},
                                      {"\u2018", "\u2019"},
                                      {"\u300c", "\u300d"}}) {
        if (key.size() >= open.size() + close.size() && key.substr(0, open.size()) == open &&
            key.substr(key.size() - close.size()) == close) {
            return "API Key 两端带有引号，请去掉引号后重新输入。";
        }
    }
    // The whole header value copied in place of the key.
    constexpr std::string_view bearer = "bearer";
    if (key.size() > bearer.size()) {
        std::string head(key.substr(0, bearer.size()));
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (head == bearer && TrimSpace(key.substr(bearer.size(), 1)).empty()) {
            return "API Key 以 Bearer 开头，请去掉 Bearer 前缀后重新输入。";
        }
    }
    std::string_view problem;
    for (std::string_view rest = key; !rest.empty();) {
        const std::string_view character = rest.substr(0, Utf8SequenceLength(rest));
        rest.remove_prefix(character.size());
        if (TrimSpace(character).empty()) return "API Key 中间含有空白字符，请重新输入。";
        const auto b0 = static_cast<unsigned char>(character[0]);
        const bool control = b0 < 0x20 || b0 == 0x7f || (b0 == 0xc2 && static_cast<unsigned char>(character[1]) < 0xa0);
        if (control) {
            problem = "API Key 含有控制字符，请重新输入。";
        } else if (b0 >= 0x80 && problem.empty()) {
            problem = "API Key 含有全角字符或其他非 ASCII 字符，请切换到半角英文输入后重新输入。";
        }
    }
    return problem;
}

Result<std::string> promptAPIKey() {
    for (;;) {
        auto first = readLinePrompt("请输入 Qelvix Key: ");
        if (!first) return first;
        WipeOnExit wipeFirst(*first);
        auto second = readLinePrompt("请再次输入 Qelvix Key 以确认: ");
        if (!second) return second;
        WipeOnExit wipeSecond(*second);
        if (first->empty()) {
            outLine("API Key 不能为空。");
            continue;
        }
        // A key that the relay can never accept is asked for again, before
        // it is compared, so that the message fits what was typed first.
        if (const std::string_view problem = apiKeyProblem(*first); !problem.empty()) {
            outLine(problem);
            continue;
        }
        if (*first == *second) return *first;
        outLine("两次输入不一致，请重新输入。");
    }
}

}  // namespace codex
