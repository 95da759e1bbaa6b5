/*
 * Makes the expected texts and the key checks that tests hold against a run of the wizard. keyBody
 * fills the fixed keys, leaksKey looks for pieces of them in a text, and filesLeakingKey applies
 * that to the files of a home directory. pipedStreams turns a tagged terminal transcript into what
 * each stream holds when the input is piped.
 */
#include "support/wizard.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "internal/codex/types.hpp"
#include "support/harness.hpp"

namespace codex::testing::wizard {

std::string keyBody(size_t length) {
    static const char alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    std::string body;
    // The state starts the same on each call, so a shorter body is the beginning of a longer one:
    // the 24 characters of kShortKey are also the first 24 after the prefix in kKey.
    unsigned state = 0x2545F491u;
    while (body.size() < length) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        body += alphabet[state % (sizeof alphabet - 1)];
    }
    return body;
}

bool leaksKey(const std::string& text) {
    if (text.find("CANARY-7f3e9") != std::string::npos) return true;
    // Pieces from the middle and the end, in case only part of it escaped.
    for (size_t at : {size_t{1000}, size_t{2000}, kKey.size() - 12}) {
        if (text.find(kKey.substr(at, 12)) != std::string::npos) return true;
    }
    return text.find(kShortKey.substr(kShortKey.size() - 12)) != std::string::npos;
}

std::vector<std::string> filesLeakingKey(const std::string& root) {
    namespace fs = std::filesystem;
    std::vector<std::string> leaks;
    const fs::path auth = fs::path(root) / ".codex" / "auth.json";
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
        // auth.json is let through only at its own path, so a copy in another directory is still
        // searched; the backup is let through by its name, wherever it lies.
        if (it->path() == auth || it->path().filename() == "auth.json.bak") continue;
        if (leaksKey(readFile(it->path().string()))) leaks.push_back(it->path().string());
    }
    return leaks;
}

std::string authJSONFor(const std::string& key) {
    return "{\n  \"OPENAI_API_KEY\": \"" + key + "\",\n  \"auth_mode\": \"apikey\"\n}\n";
}

std::string onlyBackupDir(const std::string& home) {
    const std::vector<std::string> dirs = backupDirs(home);
    return dirs.size() == 1 ? dirs.front() : "";
}

std::string successOutput(const std::string& mode, const std::string& home, const std::string& backupDir) {
    const std::string rule(60, '=');
    return "\n" + rule + "\n                        配 置 完 成\n                已经可以打开 Codex 并使用\n" + rule +
           "\n\nMode: " + mode + "\nBase URL: " + std::string(TargetBaseURL) + "\nConfig: " + home +
           "/.codex/config.toml\nAuth: " + home + "/.codex/auth.json\nBackup: " + backupDir +
           "\n已经可以打开 Codex 并使用。\n";
}

namespace {

// The search goes on after the inserted text, so a `to` that contains `from` does not loop.
void replaceAll(std::string& s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

}  // namespace

Streams pipedStreams(std::string transcript, const std::string& home, const std::string& backupDir) {
    // The backup path begins with the home path, so it has to be replaced first; otherwise this
    // longer text would no longer be found.
    replaceAll(transcript, "/Users/user/.codex/backups/20250314T092653000000000", backupDir);
    replaceAll(transcript, "/Users/user", home);
    replaceAll(transcript, "{TargetBaseURL}", std::string(TargetBaseURL));
    Streams s;
    std::istringstream lines(transcript);
    const std::string modePrompt = "输入模式编号 [默认 1]: ";
    for (std::string line; std::getline(lines, line);) {
        // A tag is three letters and two spaces, so the text starts at 5; a line shorter than that
        // makes substr throw.
        const std::string stream = line.substr(0, 3);
        std::string text = line.substr(5) + "\n";
        // The typed answer follows the menu prompt on the same line; both it and the line feed go.
        if (text.starts_with(modePrompt)) text = modePrompt;
        if (text == kKeyPrompt + "\n" || text == kConfirmPrompt + "\n") text.pop_back();
        (stream == "out" ? s.out : s.err) += text;
        s.both += text;
    }
    return s;
}

// Comparing lists makes a failure print the paths.
void expectKeyOnlyInAuth(const std::string& home) { EXPECT_EQ(filesLeakingKey(home), std::vector<std::string>{}); }

}  // namespace codex::testing::wizard
