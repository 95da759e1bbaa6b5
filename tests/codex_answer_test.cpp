// Asking Codex whether it takes the files: where its program is found, the
// world it runs in, how its answers read, and that a program that does not
// answer in time, or while the tool is asked to stop, goes with everything it
// started.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "internal/codex/platform.hpp"
#include "internal/codex/platform_detail.hpp"
#include "support/harness.hpp"

namespace codex::testing {
namespace {

using namespace std::chrono_literals;

// The views point into `text`, so the string behind it has to outlive them. A final newline adds
// no empty line, while one in the middle is kept: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        out.push_back(text.substr(0, nl));
        // The last line had no newline and is already stored. Without this break `nl + 1` would
        // wrap to 0, nothing would be removed and the loop would never end.
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// Whether the process `pid` is gone, waiting for it up to two seconds.
bool processGone(pid_t pid) {
    for (int i = 0; i < 100; ++i) {
        // Signal 0 delivers nothing and only asks whether the process can be signalled. A killed
        // process that nobody has reaped yet still counts as there, which is why one look is not
        // enough.
        if (::kill(pid, 0) != 0) return true;
        ::usleep(20000);
    }
    return false;
}

// An answer of a program that ran to its end. The cases of a program that was killed or never
// started spell out the fields instead, with -1 as the exit status.
ProgramAnswer finished(int status, std::string output) {
    ProgramAnswer a;
    a.program = "/usr/local/bin/codex";
    a.started = a.finished = true;
    a.exitStatus = status;
    a.output = std::move(output);
    return a;
}

// Codex's warning when its directory is under the temporary folder, as two
// releases word it.
const std::string kWarning169 =
    "WARNING: proceeding, even though we could not create PATH aliases: Refusing to create helper binaries under "
    "temporary dir \"/tmp\" (codex_home: AbsolutePathBuf(\"/tmp/h\"))\n";
// Both wordings are put before real answers below, so that reading an answer cannot come to depend
// on one release's text for the warning.
const std::string kWarning177 =
    "WARNING: proceeding, even though we could not create PATH aliases: Cannot create Codex helper binaries because "
    "CODEX_HOME resolves to \"/tmp/h\" under the system temporary directory \"/tmp\".\n";

TEST(ReadCodexAnswer, FindsTheVerdictAndItsFixWhereverTheyStand) {
    const std::string chatWire =
        "Error loading configuration: /h/config.toml:6:12: `wire_api = \"chat\"` is no longer supported.\n"
        "How to fix: set `wire_api = \"responses\"` in your provider config.\n"
        "More info: https://github.com/openai/codex/discussions/7782\n";
    using V = CodexVerdict;
    // `reason` and `fix` are the lines to be quoted to the user, without their line end. They stay
    // empty for a login on the key, and also where the answer was not understood, so that a
    // stranger's output is not passed on as Codex's words.
    const struct {
        const char* name;
        ProgramAnswer answer;
        CodexVerdict verdict;
        std::string reason;
        std::string fix;
    } cases[] = {
        // Answers of Codex 0.169 and 0.177 on the files of a run.
        {"API key", finished(0, "API key configured - sk-q***789\nAuthentication is checked later.\n"), V::OnTheKey, "",
         ""},
        {"API key after a warning", finished(0, kWarning177 + "API key configured - sk-q***789\n"), V::OnTheKey, "",
         ""},
        {"no login", finished(1, "Not logged in\n"), V::OtherLogin, "Not logged in", ""},
        {"ChatGPT login", finished(0, "Logged in using ChatGPT\n"), V::OtherLogin, "Logged in using ChatGPT", ""},
        {"a refusal after a warning", finished(1, kWarning169 + "Not logged in\n"), V::OtherLogin, "Not logged in", ""},
        {"file not loaded, with its fix", finished(1, kWarning177 + chatWire), V::NotLoaded,
         "Error loading configuration: /h/config.toml:6:12: `wire_api = \"chat\"` is no longer supported.",
         "How to fix: set `wire_api = \"responses\"` in your provider config."},
        {"keyring", finished(1, "Error checking login status: failed to load CLI auth from keyring: no dbus\r\n"),
         V::NotLoaded, "Error checking login status: failed to load CLI auth from keyring: no dbus", ""},
        {"control bytes and a bidi override in a quoted line",
         finished(1,
                  "Error loading configuration: at `\xC2\x9B"
                  "2J \xE2\x80\xAE`\x1b[0m\nHow to fix: \x07x\n"),
         // As Codex wrote them: the console escapes them on the way out.
         V::NotLoaded,
         "Error loading configuration: at `\xC2\x9B"
         "2J \xE2\x80\xAE`\x1b[0m",
         "How to fix: \x07x"},
        // Not an answer Codex gives.
        {"another program", finished(2, "usage: codex [-v] file\n"), V::Unreadable, "", ""},
        {"same words, other status", finished(3, "Not logged in\n"), V::Unreadable, "", ""},
        {"a refusal that exits 0", finished(0, "Error loading configuration: x\n"), V::Unreadable, "", ""},
        {"success without the words", finished(0, "ok\n"), V::Unreadable, "", ""},
        {"nothing at all", finished(0, ""), V::Unreadable, "", ""},
        {"killed at the time limit", ProgramAnswer{"/bin/codex", true, false, -1, "Not logged in\n"}, V::NoAnswer, "",
         ""},
        {"could not start", ProgramAnswer{"/bin/codex", false, false, -1, ""}, V::NoAnswer, "", ""},
        {"no program", ProgramAnswer{}, V::NotAsked, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Words and exit status have to agree: "Not logged in" is a verdict with status 1, but
        // unreadable with status 3, and no answer at all when the program was killed after
        // printing it.
        const CodexAnswer got = ReadCodexAnswer(c.answer);
        EXPECT_EQ(got.verdict, c.verdict);
        EXPECT_EQ(got.reason, c.reason);
        EXPECT_EQ(got.fix, c.fix);
    }
}

TEST(ReadCodexAnswer, ALongLineIsCutAtACharacterBoundary) {
    // The opening words take 29 bytes and the x's 469, so the first Chinese character would fill
    // bytes 499 to 501. The expected 498 bytes show that it is dropped whole rather than split,
    // which would leave invalid UTF-8 in the message.
    const std::string longLine = "Error loading configuration: " + std::string(469, 'x') + "\u4e2d\u6587" + "tail";
    EXPECT_EQ(ReadCodexAnswer(finished(1, longLine + "\n")).reason, longLine.substr(0, 498));
}

// --- Where Codex's program is found ------------------------------------------------------

class FindCodex : public ::testing::Test {
protected:
    // Declared first because the two folders below are built from it.
    TempDir root;
    std::string system = root / "Applications";
    std::string users = root / "home/Applications";

    // Puts an executable file at `path`, along with the folders above it, and gives the path back
    // for comparison. The mode matters: a file without the execute bit is not taken for a program.
    std::string plant(const std::string& path) {
        makeDirs(std::filesystem::path(path).parent_path().string());
        writeFile(path, "#!/bin/sh\n", 0755);
        return path;
    }
    std::string found() { return findCodexProgram({system, users}); }
};

TEST_F(FindCodex, PathFirstThenTheAppBundlesInTheirOrder) {
    // The order is by app first, then by folder, then by place inside the bundle: a ChatGPT.app in
    // the user's folder comes before a Codex.app in the system one.
    const std::vector<std::string> ladder = codexBundleCandidates({system, users});
    EXPECT_EQ(ladder, (std::vector<std::string>{
                          system + "/ChatGPT.app/Contents/Resources/codex",
                          system + "/ChatGPT.app/Contents/Resources/codex-cli/CodexCLI.app/Contents/MacOS/codex",
                          users + "/ChatGPT.app/Contents/Resources/codex",
                          users + "/ChatGPT.app/Contents/Resources/codex-cli/CodexCLI.app/Contents/MacOS/codex",
                          system + "/Codex.app/Contents/Resources/codex",
                          system + "/Codex.app/Contents/Resources/codex-cli/CodexCLI.app/Contents/MacOS/codex",
                          users + "/Codex.app/Contents/Resources/codex",
                          users + "/Codex.app/Contents/Resources/codex-cli/CodexCLI.app/Contents/MacOS/codex",
                      }));
    // Keeps a codex installed on the machine out of the search, so the empty result below depends
    // on the planted files alone.
    ScopedEnv path("PATH", "/nonexistent");
    EXPECT_EQ(found(), "");
    // Each planted from the last to the first: the earlier one wins.
    for (auto it = ladder.rbegin(); it != ladder.rend(); ++it) {
        plant(*it);
        EXPECT_EQ(found(), *it);
    }
    // By now all the bundle candidates exist, so finding this one shows that PATH goes before
    // them. The missing folder at the head of PATH must not end the search.
    const std::string onPath = plant(root / "bin/codex");
    ScopedEnv withBin("PATH", "/nonexistent:" + root / "bin");
    EXPECT_EQ(found(), onPath);
}

TEST_F(FindCodex, ACandidateThatAnotherUserCouldChangeIsSkipped) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    const struct passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const std::vector<std::string> ladder = codexBundleCandidates({system, users});
    // The good program takes the last place and the spoiled one the first. Finding the good one
    // therefore shows that a bad candidate is passed over and the search goes on, rather than
    // ending with nothing.
    const std::string good = plant(ladder.back());
    ScopedEnv path("PATH", "/nonexistent");
    const struct {
        const char* what;
        // Returns void because the ASSERT macros leave the function they stand in with a bare
        // return. A failure in one of them ends only the lambda, not the test.
        std::function<void(const std::string&)> spoil;  // given the candidate
    } cases[] = {
        {"the program is another user's",
         [&](const std::string& p) { ASSERT_EQ(::chown(p.c_str(), nobody->pw_uid, nobody->pw_gid), 0); }},
        {"others may write the program", [](const std::string& p) { ::chmod(p.c_str(), 0775); }},
        {"a folder above is another user's",
         [&](const std::string& p) {
             // `find` gives the position of the slash before Contents, and the 9 characters of
             // "/Contents" are added to it. The path is thus cut to the Contents folder itself,
             // and the program and the folders between keep their owner.
             const std::string contents = p.substr(0, p.find("/Contents/") + 9);
             ASSERT_EQ(::chown(contents.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
         }},
        {"others may write a folder above", [&](const std::string&) { ::chmod(system.c_str(), 0777); }},
        {"a link to it that another user placed",
         [&](const std::string& p) {
             const std::string real = root / "real-codex";
             std::filesystem::rename(p, real);
             std::filesystem::create_symlink(real, p);
             // `lchown` changes the link and not what it points to. The real program still belongs
             // to root, so the link's owner is the one thing wrong here.
             ASSERT_EQ(::lchown(p.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
         }},
        {"a link to a program in another user's folder",
         [&](const std::string& p) {
             const std::string theirs = root / "theirs";
             makeDirs(theirs);
             std::filesystem::rename(p, theirs + "/codex");
             // Here the link and the program are both root's, and the folder that holds the
             // program is not. Looking only at the folders above the link would miss it, as the
             // owner of that folder can swap the file.
             ASSERT_EQ(::chown(theirs.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
             std::filesystem::create_symlink(theirs + "/codex", p);
         }},
        {"not a program", [](const std::string& p) { ::chmod(p.c_str(), 0644); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Owners and modes set by the case before would otherwise carry over, such as the 0777 on
        // the system folder. The good program lives under home/Applications and is not touched by
        // this.
        std::filesystem::remove_all(root / "Applications");
        std::filesystem::remove_all(root / "theirs");
        std::filesystem::remove(root / "real-codex");
        const std::string first = plant(ladder.front());
        c.spoil(first);
        EXPECT_EQ(found(), good);
        // Found along PATH, the same rule holds.
        ScopedEnv onPath("PATH", std::filesystem::path(first).parent_path().string());
        // The search along PATH alone has no bundle to fall back on, so it has to come back empty.
        EXPECT_EQ(findInSearchPath("codex"), "");
    }
}

TEST_F(FindCodex, LinksPlacedByRootOrTheUserAreFollowed) {
    // As npm installs Codex: a link in a bin folder to the launcher.
    const std::string launcher = plant(root / "lib/node_modules/@openai/codex/bin/codex.js");
    makeDirs(root / "bin");
    // A relative target is resolved from the folder of the link, root/bin, and not from the
    // working directory.
    std::filesystem::create_symlink("../lib/node_modules/@openai/codex/bin/codex.js", root / "bin/codex");
    // The check gives the resolved file, while the search below gives the path of the link as it
    // was found.
    EXPECT_EQ(trustedProgram(root / "bin/codex", ::geteuid()), launcher);
    ScopedEnv path("PATH", root / "bin");
    // With no application folders given, PATH is the one place left where it can be found.
    EXPECT_EQ(findCodexProgram({}), root / "bin/codex");
}

// --- The world of the program --------------------------------------------------------------

TEST(RunForAnswer, TheProgramGetsABuiltEnvironmentAndNothingOfTheTools) {
    TempDir dir;
    ScopedEnv secret("CODEX_TEST_SECRET", "root-only");
    ScopedEnv lang("LANG", "zh_CN.UTF-8");
    ScopedEnv odd("LC_ALL", "$(touch /tmp/x)");
    ScopedEnv home("HOME", "/elsewhere");
    // Descriptors the tool holds without close-on-exec, as a caller may pass them.
    const int file = ::open((dir / "held").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(file, 0);
    // Copies made by dup2 do not carry the close-on-exec flag, so they would pass into the program
    // unless they are closed for it. One low and one high number show that closing a few low
    // descriptors is not enough.
    ASSERT_EQ(::dup2(file, 7), 7);
    ASSERT_EQ(::dup2(file, 50), 50);
    const int workDir = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(workDir, 0);
    // `cat` ends at once only if standard input is empty or closed; otherwise the script would
    // hang until the time limit and status 7 would not be seen. The loop prints a line for a
    // descriptor that came through, and that line would break the comparison below.
    const std::string script =
        "env | sort; pwd -P; for n in 3 4 5 6 7 8 9 50; do [ -e /dev/fd/$n ] && echo \"open $n\"; done; "
        "cat; exit 7";
    const ProgramAnswer a = runForAnswer("/bin/sh", {"sh", "-c", script},
                                         childEnvironment("/opt/codex/bin", "/h/.codex"), workDir, 10s);
    ::close(7);
    ::close(50);
    ::close(file);
    ::close(workDir);
    EXPECT_TRUE(a.finished);
    EXPECT_EQ(a.exitStatus, 7);
    // HOME, LOGNAME and USER are expected from the account of the effective user, not from the
    // environment: the HOME of /elsewhere set above must not appear.
    const struct passwd* me = ::getpwuid(::geteuid());
    ASSERT_NE(me, nullptr);
    // Kept in the order that `sort` prints. LANG passes through as a plain locale name, while the
    // LC_ALL set above, with its shell characters, has to be missing.
    std::vector<std::string> want = {"CODEX_HOME=/h/.codex",
                                     "HOME=" + std::string(me->pw_dir),
                                     "LANG=zh_CN.UTF-8",
                                     "LOGNAME=" + std::string(me->pw_name),
                                     "PATH=/opt/codex/bin:/usr/bin:/bin:/usr/sbin:/sbin",
                                     "USER=" + std::string(me->pw_name)};
    // The shell adds a few of its own.
    std::string env;
    for (std::string_view line : splitLines(a.output)) {
        // Dropped because they come from the shell that runs the script and say nothing about what
        // was handed to it.
        if (line.starts_with("PWD=") || line.starts_with("SHLVL=") || line.starts_with("_=") ||
            line.starts_with("OLDPWD=")) {
            continue;
        }
        env += std::string(line) + "\n";
    }
    std::string expected;
    for (const std::string& w : want) expected += w + "\n";
    // `pwd -P` prints the path with links resolved, so the expected one is resolved as well; the
    // temporary folder may itself lie behind a link.
    expected += std::filesystem::canonical(dir.path()).string() + "\n";
    EXPECT_EQ(env, expected);
}

TEST(RunForAnswer, WithoutAFolderItWorksInTheRoot) {
    // -1 stands for no folder. The program then must not stay in the directory the tests were
    // started from.
    const ProgramAnswer a = runForAnswer("/bin/sh", {"sh", "-c", "pwd -P"}, {}, -1, 10s);
    EXPECT_EQ(a.output, "/\n");
}

TEST(RunForAnswer, StopsAProgramAndItsChildrenAtTheTimeLimit) {
    TempDir dir;
    const auto start = std::chrono::steady_clock::now();
    // The child of the program keeps the output open and would outlive it.
    const ProgramAnswer a = runForAnswer(
        "/bin/sh", {"sh", "-c", "sleep 30 & echo $! > '" + dir / "child" + "'; echo started; sleep 30"}, {}, -1, 500ms);
    // Ten times the time limit, to allow for a slow machine, yet well short of the 30 seconds that
    // waiting for either sleep would take.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(a.started);
    EXPECT_FALSE(a.finished);
    // What was printed before the stop is kept, even though the program did not finish.
    EXPECT_EQ(a.output, "started\n");
    EXPECT_TRUE(processGone(std::stoi(readFile(dir / "child")))) << "the program's own child still runs";
}

TEST(RunForAnswer, WaitsForTheProgramNotForWhatItLeftBehind) {
    TempDir dir;
    const auto start = std::chrono::steady_clock::now();
    // A child that leaves the program's group and keeps its output open; and
    // one that stays in the group.
    const ProgramAnswer a = runForAnswer(
        "/bin/sh",
        {"sh", "-c",
         "perl -e 'use POSIX; POSIX::setsid(); sleep 30' & echo $! > '" + dir / "detached" +
             "'; sleep 30 & echo $! > '" + dir / "stayed" + "'; echo 'Not logged in'; exit 1"},
        {"PATH=/usr/bin:/bin"}, -1, 10s);
    // The detached child holds the output open for 30 seconds. Reading until end of file would
    // wait for it; the end of the program itself has to be enough.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(a.finished);
    EXPECT_EQ(a.exitStatus, 1);
    EXPECT_EQ(a.output, "Not logged in\n");
    // A child still in the group is stopped although the program ended by itself. The detached one
    // has a session of its own, which a signal to the group does not reach, so the test ends it by
    // hand.
    EXPECT_TRUE(processGone(std::stoi(readFile(dir / "stayed")))) << "a child in the program's group still runs";
    ::kill(std::stoi(readFile(dir / "detached")), SIGKILL);
}

// The type that a signal handler may write to; volatile makes the test read it afresh after the
// wait.
volatile sig_atomic_t gSignalled = 0;

TEST(RunForAnswer, ASignalThatWouldEndTheToolEndsTheProgramFirst) {
    TempDir dir;
    struct sigaction action {};
    struct sigaction previous {};
    // Without a handler of its own the test process would be ended by the SIGTERM that the script
    // sends to it.
    action.sa_handler = [](int) { gSignalled = 1; };
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGTERM, &action, &previous), 0);
    gSignalled = 0;
    const std::string pid = std::to_string(::getpid());
    const auto start = std::chrono::steady_clock::now();
    // The script signals the process that waits for it, then sleeps on. The 20 second limit is
    // long on purpose: an early return can then only come from the signal.
    const ProgramAnswer a = runForAnswer(
        "/bin/sh", {"sh", "-c", "sleep 30 & echo $! > '" + dir / "child" + "'; kill -TERM " + pid + "; sleep 30"}, {},
        -1, 20s);
    // Read before the old handler is put back, so it shows that the signal had been delivered by
    // the time the call returned.
    const bool signalledBefore = gSignalled != 0;
    ::sigaction(SIGTERM, &previous, nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_FALSE(a.finished);
    // Held during the wait, it acts once the program is gone.
    EXPECT_TRUE(signalledBefore);
    EXPECT_TRUE(processGone(std::stoi(readFile(dir / "child"))));
}

TEST(RunForAnswer, KeepsABoundedPartOfALongOutput) {
    const ProgramAnswer a = runForAnswer("/bin/sh", {"sh", "-c", "head -c 1000000 /dev/zero"}, {"PATH=/usr/bin:/bin"},
                                         -1, 10s);
    // Finishing with status 0 shows that output past the bound is still taken from the program and
    // thrown away. If reading stopped there, `head` could block on a full pipe until the time
    // limit, or fail.
    EXPECT_TRUE(a.finished);
    EXPECT_EQ(a.exitStatus, 0);
    EXPECT_EQ(a.output.size(), kMaxProgramOutput);
}

TEST(RunForAnswer, AProgramThatCannotStartGivesNoAnswer) {
    TempDir dir;
    writeFile(dir / "not-a-program", "#!/bin/sh\n", 0644);
    // Three ways to fail at the start: no such file, a file without the execute bit, which even
    // root cannot run, and a directory.
    for (const std::string& program : {dir / "missing", dir / "not-a-program", dir.path()}) {
        const ProgramAnswer a = runForAnswer(program, {"x"}, {}, -1, 5s);
        EXPECT_FALSE(a.finished) << program;
        EXPECT_EQ(ReadCodexAnswer(a).verdict, CodexVerdict::NoAnswer);
    }
}

}  // namespace
}  // namespace codex::testing
