// Test support for the wizard's dialogue: its fixed texts, the secret key the
// tests type, and the check that the key ends up nowhere but auth.json.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace codex::testing::wizard {

/// The mode menu up to and including its prompt.
inline const std::string kMenu =
    "请选择配置模式\n"
    "1. provider  (推荐，最稳定；如果你之前使用的是账号登录/订阅，切换到此方案后可能查不到历史聊天记录)\n"
    "2. simple    (会继承账号登录/订阅的聊天记录，不会导致查不到历史聊天记录；但存在新线程前几次失败的已知问题)\n"
    "输入模式编号 [默认 1]: ";
inline const std::string kModeRetry = "请输入 1 或 2。\n";
inline const std::string kKeyPrompt = "请输入 Qelvix Key: ";
inline const std::string kConfirmPrompt = "请再次输入 Qelvix Key 以确认: ";
inline const std::string kKeyEmpty = "API Key 不能为空。\n";
inline const std::string kKeyMismatch = "两次输入不一致，请重新输入。\n";
inline const std::string kKeyNotUtf8 = "API Key 不是有效的 UTF-8 文本，请重新输入。\n";
inline const std::string kKeyQuoted = "API Key 两端带有引号，请去掉引号后重新输入。\n";
inline const std::string kKeyBearer = "API Key 以 Bearer 开头，请去掉 Bearer 前缀后重新输入。\n";
inline const std::string kKeyInnerSpace = "API Key 中间含有空白字符，请重新输入。\n";
inline const std::string kKeyControl = "API Key 含有控制字符，请重新输入。\n";
inline const std::string kKeyNotAscii = "API Key 含有全角字符或其他非 ASCII 字符，请切换到半角英文输入后重新输入。\n";

/// `length` letters and digits from a fixed generator, so that every window
/// of a dozen characters names its place in the key.
std::string keyBody(size_t length);
inline const std::string kKeyPrefix = "sk-qx-CANARY-7f3e9-";
/// A recognisable key, 3500 bytes long: longer than the read buffers of a
/// prompt, and making auth.json much larger than any other file a run writes.
inline const std::string kKey = kKeyPrefix + keyBody(3500 - kKeyPrefix.size());
/// A key of the same make that fits one terminal line.
inline const std::string kShortKey = kKeyPrefix + keyBody(24);

/// Whether `text` holds any recognisable piece of kKey or kShortKey.
bool leaksKey(const std::string& text);

/// Every regular file below `root` that leaksKey, except `<root>/.codex/auth.json`
/// and the backup copies of it.
std::vector<std::string> filesLeakingKey(const std::string& root);

/// auth.json as the tool writes it for `key`.
std::string authJSONFor(const std::string& key);

/// The only directory in <home>/.codex/backups, or "" when there is not exactly one.
std::string onlyBackupDir(const std::string& home);

/// Standard output of a successful run after the last prompt.
std::string successOutput(const std::string& mode, const std::string& home, const std::string& backupDir);

/// The two key prompts as piped input leaves them: no line feed after either.
inline const std::string kPrompts = kKeyPrompt + kConfirmPrompt;

/// What a run writes on each stream, and on both in the order written.
struct Streams {
    std::string out;
    std::string err;
    std::string both;
};

/// What the tool writes for a transcript (lines tagged "out  " or "err  ",
/// for a home at /Users/user) when its input is piped: a prompt line's answer
/// and line feed came from the terminal, not from the tool.
Streams pipedStreams(std::string transcript, const std::string& home, const std::string& backupDir);

/// The answers of a run: `mode`, then kKey twice.
inline std::string input(const std::string& mode) { return mode + "\n" + kKey + "\n" + kKey + "\n"; }

/// A user's own files, as they were before the run.
inline const std::string kUserConfig = "model = \"gpt-5\"\n\n[history]\npersistence = \"none\"\n";
inline const std::string kUserAuth = "{\n  \"auth_mode\": \"chatgpt\"\n}\n";

/// Fails the test when a file below `home` other than auth.json holds the key.
void expectKeyOnlyInAuth(const std::string& home);

}  // namespace codex::testing::wizard
