// The built binary in homes nobody sets up on purpose: named pipes, sockets
// and devices where the Codex files belong, files past the size bound, short
// memory, and core files. Every run has a time limit: a hang is a failure,
// not a stuck test.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <ostream>

#include "internal/codex/fsys.hpp"
#include "support/fault_runs.hpp"
#include "support/fixtures.hpp"
#include "support/harness.hpp"
#include "support/wizard.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define CODEX_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CODEX_TEST_UNDER_ASAN 1
#endif
#endif

namespace codex::testing {
namespace {

using namespace std::chrono_literals;

const std::string kAuth = "{\n  \"OPENAI_API_KEY\": \"sk-odd-Secret4\",\n  \"auth_mode\": \"apikey\"\n}\n";

enum class Odd { Fifo, Socket, LinkToZero, LinkToNull, OverCap, OneOver, AtCap };

struct OddCase {
    const char* name;
    Odd kind;
    const char* reason;  // after "<op> <path>: "; empty when the file is accepted
};

void PrintTo(const OddCase& c, std::ostream* os) { *os << c.name; }

// What is found where a Codex file belongs, and what the tool says of it.
const OddCase kOddCases[] = {
    {"named pipe", Odd::Fifo, "open {path}: is a named pipe, not a regular file"},
    {"socket", Odd::Socket, "open {path}: is a socket, not a regular file"},
    {"link to /dev/zero", Odd::LinkToZero, "open {path}: is a character device, not a regular file"},
    {"link to /dev/null", Odd::LinkToNull, "open {path}: is a character device, not a regular file"},
    {"sparse 200 GiB", Odd::OverCap, "read {path}: file too large (over 64 MiB)"},
    {"one byte over the bound", Odd::OneOver, "read {path}: file too large (over 64 MiB)"},
    {"at the bound", Odd::AtCap, ""},
};

std::string withPath(std::string text, const std::string& path) {
    const size_t at = text.find("{path}");
    if (at != std::string::npos) text.replace(at, 6, path);
    return text;
}

void sparseFile(const std::string& path, off_t size) {
    writeFile(path, "", 0600);
    ASSERT_EQ(::truncate(path.c_str(), size), 0) << std::strerror(errno);
}

// Puts the odd thing at `path`; false when this machine cannot make it.
bool place(Odd kind, const std::string& path) {
    switch (kind) {
        case Odd::Fifo: return ::mkfifo(path.c_str(), 0600) == 0;
        case Odd::Socket: {
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            if (path.size() >= sizeof addr.sun_path) return false;
            std::strcpy(addr.sun_path, path.c_str());
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
            if (fd >= 0) ::close(fd);
            return ok;
        }
        case Odd::LinkToZero: return ::symlink("/dev/zero", path.c_str()) == 0;
        case Odd::LinkToNull: return ::symlink("/dev/null", path.c_str()) == 0;
        case Odd::OverCap: writeFile(path, "", 0600); return ::truncate(path.c_str(), off_t{200} << 30) == 0;
        case Odd::OneOver: writeFile(path, "", 0600); return ::truncate(path.c_str(), fsys::kMaxFileSize + 1) == 0;
        case Odd::AtCap: writeFile(path, "", 0600); return ::truncate(path.c_str(), fsys::kMaxFileSize) == 0;
    }
    return false;
}

// The kind of whatever is at `path`, without following a link.
std::string kindAt(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "missing";
    if (S_ISLNK(st.st_mode)) return "link " + std::filesystem::read_symlink(path).string();
    if (S_ISFIFO(st.st_mode)) return "fifo";
    if (S_ISSOCK(st.st_mode)) return "socket";
    if (S_ISDIR(st.st_mode)) return "dir";
    return "file " + std::to_string(st.st_size);
}

class OddHome : public ::testing::TestWithParam<OddCase> {
protected:
    TempDir root;
    std::string home = root / "h";
    std::string codex = home + "/.codex";
    std::string bin = fakePgrepDir(root);

    RunResult run(std::vector<std::string> args, const std::string& stdinData, std::chrono::milliseconds limit) {
        RunOptions o;
        o.args = std::move(args);
        o.env = toolEnv(home, bin);
        o.stdinData = stdinData;
        o.timeLimit = limit;
        RunResult r = runTool(o);
        EXPECT_FALSE(r.timedOut) << "the run did not end in time";
        EXPECT_EQ(r.termSignal, 0);
        return r;
    }
};

TEST_P(OddHome, StatusAndWizardRefuseItWithoutHangingOrCrashing) {
    const OddCase& c = GetParam();
    using wizard::kKey;
    const std::string wizardInput = "1\n" + kKey + "\n" + kKey + "\n";
    for (const char* name : {"config.toml", "auth.json"}) {
        SCOPED_TRACE(std::string(c.name) + " at " + name);
        std::filesystem::remove_all(codex);
        makeDirs(codex);
        const bool oddConfig = std::string(name) == "config.toml";
        // The other file is sound, so that the odd one is the only problem.
        const std::string other = codex + (oddConfig ? "/auth.json" : "/config.toml");
        writeFile(other, oddConfig ? kAuth : kProviderMinimal, 0600);
        const std::string path = codex + "/" + name;
        if (!place(c.kind, path)) GTEST_SKIP() << "cannot make a " << c.name << " here";
        const std::string kindBefore = kindAt(path);

        const RunResult status = run({"status"}, "", 20s);
        EXPECT_EQ(status.exitCode, 1);
        EXPECT_EQ(status.err, "");
        const std::string problems = status.out.substr(std::min(status.out.find("发现问题:\n"), status.out.size()));
        const bool tooLarge = c.kind == Odd::OverCap || c.kind == Odd::OneOver;
        if (!oddConfig && tooLarge) {
            // auth.json has a bound of its own, far below the tool's.
            EXPECT_EQ(problems, "发现问题:\n- auth.json 过大（超过 4 MiB），无法检查。\n");
        } else if (*c.reason != '\0') {
            EXPECT_EQ(problems, "发现问题:\n- 读取 " + std::string(name) + " 失败: " + withPath(c.reason, path) + "\n");
        } else {
            // Read whole and judged by its content: zeros are no config.
            EXPECT_EQ(std::count(problems.begin(), problems.end(), '\n'), 2) << problems;
        }

        // A config.toml that only the minimal text can replace is asked
        // about first; elsewhere the "y" is a mode answer asked again.
        const RunResult wiz = run({}, (oddConfig ? "y\n" : "") + wizardInput, 60s);
        EXPECT_FALSE(wizard::leaksKey(wiz.out + wiz.err));
        if (*c.reason != '\0') {
            // Refused at the backup step: nothing was made, not even the
            // backup directory, and both files are as they were.
            EXPECT_EQ(wiz.exitCode, 1);
            EXPECT_EQ(wiz.err, "创建备份失败: " + withPath(c.reason, path) + "\n");
            EXPECT_EQ(listDir(codex), (std::vector<std::string>{"auth.json", "config.toml"}));
            EXPECT_EQ(kindAt(path), kindBefore);
            EXPECT_EQ(readFile(other), oddConfig ? kAuth : kProviderMinimal);
        } else {
            EXPECT_EQ(wiz.exitCode, 0) << wiz.err;
            const std::string backup = wizard::onlyBackupDir(home);
            ASSERT_NE(backup, "");
            EXPECT_EQ(kindAt(backup + "/" + name + ".bak"), "file " + std::to_string(fsys::kMaxFileSize));
            EXPECT_EQ(readFile(codex + "/auth.json"), wizard::authJSONFor(kKey));
        }
        EXPECT_EQ(tempLeftovers(codex), std::vector<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, OddHome, ::testing::ValuesIn(kOddCases),
                         [](const ::testing::TestParamInfo<OddCase>& param) {
                             std::string name = param.param.name;
                             for (char& ch : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return name;
                         });

class ProcessLimits : public ::testing::Test {
protected:
    // The exit status of the shell that sets up a run when the system
    // refuses the limit; the tool itself never exits with it.
    static constexpr int kLimitRefused = 125;
    TempDir root;
    std::string home = root / "h";
    std::string codex = home + "/.codex";
};

TEST_F(ProcessLimits, MemoryThatCannotBeHadIsAProblemNotAnAbort) {
#ifdef CODEX_TEST_UNDER_ASAN
    GTEST_SKIP() << "the address sanitizer needs more address space than the limit leaves";
#endif
    // 48 MiB of TOML is below the bound, but not within a 40 MB address space.
    makeDirs(codex);
    sparseFile(codex + "/config.toml", off_t{48} << 20);
    writeFile(codex + "/auth.json", "{\"auth_mode\": \"apikey\", \"OPENAI_API_KEY\": \"sk-x\"}\n", 0600);
    RunOptions o;
    o.args = {"status"};
    o.env = toolEnv(home, fakePgrepDir(root));
    // macOS refuses a limit below the address space a process already has;
    // there the shell stops with a status of its own and the test is skipped.
    o.shellSetup = "ulimit -v 40000 2>/dev/null || exit " + std::to_string(kLimitRefused);
    o.timeLimit = 20s;
    const RunResult r = runTool(o);
    if (r.exitCode == kLimitRefused && r.out.empty()) GTEST_SKIP() << "this system refuses a limit on address space";
    EXPECT_EQ(r.termSignal, 0);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("- 读取 config.toml 失败: read " + codex + "/config.toml: cannot allocate memory\n"),
              std::string::npos)
        << r.out;
}

// Files shaped to cost time or memory out of proportion to their size: a run
// on each finishes, and says what it could not judge.
TEST_F(ProcessLimits, StatusAndTheWizardFinishOnCraftedFiles) {
    makeDirs(codex);
    // The key's name with a number, then members up to auth.json's bound.
    std::string auth = "{\"OPENAI_API_KEY\": 1";
    for (size_t n = 0; auth.size() < (size_t{4} << 20) - 64; ++n) auth += ", \"k" + std::to_string(n) + "\": \"v\"";
    auth += "}";
    writeFile(codex + "/auth.json", auth, 0600);
    // 16 MiB of quoted keys and values made of a two-byte character.
    std::string key;
    std::string value;
    for (int i = 0; i < 100; ++i) key += "\xC3\xA9";
    for (int i = 0; i < 300; ++i) value += "\xC3\xA9";
    std::string config;
    for (size_t n = 0; config.size() < (size_t{16} << 20) - 2048; ++n) {
        config += "\"" + key + std::to_string(n) + "\" = \"" + value + "\"\n";
    }
    writeFile(codex + "/config.toml", config, 0600);

    RunOptions o;
    o.args = {"status"};
    o.env = toolEnv(home, fakePgrepDir(root));
    o.timeLimit = 20s;
    const RunResult status = runTool(o);
    EXPECT_FALSE(status.timedOut);
    EXPECT_EQ(status.exitCode, 1);
    EXPECT_NE(status.out.find("- config.toml 过大或过于复杂，无法检查。\n- auth.json 的 auth_mode 不是 apikey。\n"
                              "- auth.json 缺少 OPENAI_API_KEY。\n"),
              std::string::npos)
        << status.out;

    // Asked first whether the minimal text may replace it, then written.
    o.args = {};
    o.stdinData = "y\n1\n" + wizard::kShortKey + "\n" + wizard::kShortKey + "\n";
    const RunResult wiz = runTool(o);
    EXPECT_FALSE(wiz.timedOut);
    EXPECT_EQ(wiz.exitCode, 0) << wiz.err;
    EXPECT_NE(wiz.err.find("\n注意: 原 config.toml 中的其他设置未能保留，已写入最简配置；"), std::string::npos)
        << wiz.err;
    EXPECT_EQ(readFile(codex + "/auth.json"), wizard::authJSONFor(wizard::kShortKey));
}

TEST_F(ProcessLimits, ARunningWizardHasNoCoreFileLimitLeft) {
    // pgrep, started by the wizard, inherits its limits: it notes the core
    // file limit it was given.
    const std::string bin = root / "bin";
    makeDirs(bin);
    writeScript(bin, "pgrep", "ulimit -c > \"${0%/*}/core-limit\"\nexit 1\n");
    const std::vector<std::string> tools = toolsThatRunPgrepFromPath();
    if (tools.empty()) GTEST_SKIP() << "no build of the tool here takes pgrep from PATH";
    for (const std::string& tool : tools) {
        std::filesystem::remove_all(codex);
        std::filesystem::remove(bin + "/core-limit");
        RunOptions o;
        o.env = toolEnv(home, bin);
        o.shellSetup = "ulimit -c unlimited 2>/dev/null || ulimit -c 1024";
        o.stdinData = "1\n" + wizard::kShortKey + "\n" + wizard::kShortKey + "\n";
        o.timeLimit = 20s;
        const RunResult r = runTool(o, tool);
        EXPECT_EQ(r.exitCode, 0) << tool << ": " << r.err;
        EXPECT_EQ(readFile(bin + "/core-limit"), "0\n") << tool;
    }
}

}  // namespace
}  // namespace codex::testing
