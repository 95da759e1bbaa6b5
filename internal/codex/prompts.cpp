#include "internal/codex/prompts.hpp"

#include <unistd.h>

#include "internal/codex/console.hpp"
#include "internal/codex/hidden_entry.hpp"

namespace codex {

Result<ConfigMode> promptMode() {
    for (;;) {
        writeOut("请选择配置模式\n");
        writeOut(
            "1. provider  (推荐，最稳定；如果你之前使用的是账号登录/订阅，切换到此方案后可能查不到历史聊天记录)\n");
        writeOut(
            "2. simple    (会继承账号登录/订阅的聊天记录，不会导致查不到历史聊天记录；但存在新线程前几次失败的已知问题)\n");
        writeOut("输入模式编号 [默认 1]: ");
        CODEX_TRY_ASSIGN(auto line, readConsoleLine());
        const std::string_view answer = TrimSpace(line);
        if (answer.empty() || answer == "1") return ModeProvider;
        if (answer == "2") return ModeSimple;
        writeOut("请输入 1 或 2。\n");
    }
}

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
        writeOut("\n");
    } else {
        writeOut(prompt);
        line = readConsoleLine();
    }
    if (!line) return line;
    WipeOnExit wipeLine(*line);
    return std::string(TrimSpace(*line));
}

namespace {

// Whether every byte of `text` belongs to a valid UTF-8 sequence.
bool isValidUtf8(std::string_view text) {
    while (!text.empty()) {
        const size_t n = Utf8SequenceLength(text);
        if (n == 0) return false;
        text.remove_prefix(n);
    }
    return true;
}

}  // namespace

Result<std::string> promptAPIKey() {
    for (;;) {
        auto first = readLinePrompt("请输入 Qelvix Key: ");
        if (!first) return first;
        WipeOnExit wipeFirst(*first);
        auto second = readLinePrompt("请再次输入 Qelvix Key 以确认: ");
        if (!second) return second;
        WipeOnExit wipeSecond(*second);
        if (first->empty()) {
            writeOut("API Key 不能为空。\n");
            continue;
        }
        // auth.json holds text: a key it cannot hold as typed is asked for again.
        if (!isValidUtf8(*first)) {
            writeOut("API Key 不是有效的 UTF-8 文本，请重新输入。\n");
            continue;
        }
        if (*first == *second) return *first;
        writeOut("两次输入不一致，请重新输入。\n");
    }
}

}  // namespace codex
