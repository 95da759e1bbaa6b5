// Root working in another user's home, as through sudo that keeps HOME: the
// run takes that user's identity before it touches anything, so everything it
// leaves belongs to the user, a link the user planted leads it nowhere the
// user could not go, and nothing of root's is read or made.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/fault_runs.hpp"
#include "support/harness.hpp"
#include "support/wizard.hpp"

namespace codex::testing {
namespace {

using namespace std::chrono_literals;

const std::string kUserConfig = "model = \"gpt-5\"\n";
const std::string kUserAuth = "{\n  \"auth_mode\": \"chatgpt\"\n}\n";
// The bytes of root's own file; they must never show up in the user's home.
const std::string kRootSecret = "root-only SECRET 5f1c0d\n";
const std::string kBackupFailed = "创建备份失败: ";

struct User {
    uid_t uid;
    gid_t gid;
};

// A user without an entry in the user database: the home's group goes with it.
constexpr User kNoEntry{4242, 4343};

// The one line on standard error that says whom root became.
std::string switchLine(const User& user) {
    const struct passwd* pw = ::getpwuid(user.uid);
    const std::string id = "uid " + std::to_string(user.uid);
    return "已切换为主目录所有者身份: " + (pw == nullptr ? id : std::string(pw->pw_name) + " (" + id + ")") + "\n";
}

std::optional<User> nobody() {
    const struct passwd* pw = ::getpwnam("nobody");
    if (pw == nullptr) return std::nullopt;
    return User{pw->pw_uid, pw->pw_gid};
}

void chownTree(const std::string& root, const User& user) {
    ASSERT_EQ(::lchown(root.c_str(), user.uid, user.gid), 0);
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        ASSERT_EQ(::lchown(e.path().c_str(), user.uid, user.gid), 0) << e.path();
    }
}

// Every entry below `root` whose owner is not `user`, links not followed.
std::vector<std::string> notOwnedBy(const std::string& root, const User& user) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        if (st.st_uid != user.uid || st.st_gid != user.gid) out.push_back(e.path().string());
    }
    return out;
}

// A test root that the other user may pass through, with a home of the
// user's and a fake pgrep that notes whom it runs as.
class SudoHome {
public:
    explicit SudoHome(const User& user) : user_(user) {
        ::chmod(root_.path().c_str(), 0755);
        makeDirs(home());
        pgrepDir_ = root_ / "fakebin";
        writeScript(pgrepDir_, "pgrep", "/usr/bin/id -u > \"$0.uid\"\nexit 1\n");
        ::chmod(pgrepDir_.c_str(), 0755);
        ::chown(pgrepDir_.c_str(), user.uid, user.gid);
    }

    std::string home() const { return root_ / "home"; }
    std::string codex() const { return home() + "/.codex"; }
    std::string outside(const std::string& rel) const { return root_ / rel; }

    // Gives the home and all in it to the user (call once it is laid out).
    void handToUser() const { chownTree(home(), user_); }

    RunResult run(const std::string& shellSetup = "") const {
        RunOptions o;
        o.env = toolEnv(home(), pgrepDir_);
        o.stdinData = "1\n" + wizard::kKey + "\n" + wizard::kKey + "\n";
        o.shellSetup = shellSetup;
        o.timeLimit = 30s;
        return runTool(o);
    }

    // The id that the process check ran as, "" when it did not run.
    std::string pgrepUser() const { return readIfPresent(pgrepDir_ + "/pgrep.uid").value_or(""); }

private:
    TempDir root_;
    User user_;
    std::string pgrepDir_;
};

// Whether another user may pass through every folder above the test roots;
// a private temporary folder (macOS gives each user one) keeps them out.
bool tempBaseOpenToOthers() {
    std::string path = tempBase();
    for (;;) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
        const size_t slash = path.rfind('/');
        if (slash == std::string::npos || slash == 0) return true;
        path.resize(slash);
    }
}

class SudoRun : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        if (!tempBaseOpenToOthers())
            GTEST_SKIP() << "the temporary folder " << tempBase() << " is closed to other users";
    }
};

TEST_F(SudoRun, EverythingARunLeavesBelongsToTheUser) {
    const ScopedUmask umask(022);
    std::vector<std::pair<std::string, User>> users = {{"no entry", kNoEntry}};
    if (auto n = nobody()) users.emplace_back("nobody", *n);
    struct Case {
        const char* name;
        bool codexDir;   // ~/.codex exists
        bool userFiles;  // config.toml and auth.json of the user's
        bool fails;      // a file-size limit fails the auth.json write
    };
    const Case cases[] = {
        {"fresh home", false, false, false},
        {"user files", true, true, false},
        {"failed and restored", true, true, true},
        {"failed in a fresh home", false, false, true},
    };
    for (const auto& [who, user] : users) {
        for (const Case& c : cases) {
            SCOPED_TRACE(who + std::string(" / ") + c.name);
            SudoHome h(user);
            if (c.codexDir) makeDirs(h.codex());
            if (c.userFiles) {
                writeFile(h.codex() + "/config.toml", kUserConfig, 0644);
                writeFile(h.codex() + "/auth.json", kUserAuth, 0644);
            }
            h.handToUser();

            const RunResult r = h.run(c.fails ? "ulimit -f 3" : "");
            ASSERT_EQ(r.exitCode, c.fails ? 1 : 0) << r.err;
            // Root says once, first, whom it works as.
            EXPECT_EQ(r.err.rfind(switchLine(user), 0), 0u) << r.err;
            EXPECT_EQ(r.err.find(switchLine(user), 1), std::string::npos) << r.err;
            EXPECT_EQ(notOwnedBy(h.home(), user), std::vector<std::string>{});
#ifndef __APPLE__
            // Apple's build starts the system's own pgrep, not one along PATH.
            EXPECT_EQ(h.pgrepUser(), std::to_string(user.uid) + "\n");
#endif
            if (c.fails) {
                EXPECT_NE(r.err.find("已恢复本轮备份:\n"), std::string::npos) << r.err;
                if (c.userFiles) {
                    EXPECT_EQ(readFile(h.codex() + "/auth.json"), kUserAuth);
                }
            } else {
                EXPECT_EQ(readFile(h.codex() + "/auth.json"), wizard::authJSONFor(wizard::kKey));
            }
        }
    }
}

TEST_F(SudoRun, ALinkToARootOnlyFileLeaksNothing) {
    for (const char* name : {"config.toml", "auth.json"}) {
        SCOPED_TRACE(name);
        SudoHome h(kNoEntry);
        const std::string secret = h.outside("root-only");
        writeFile(secret, kRootSecret, 0600);
        makeDirs(h.codex());
        std::filesystem::create_symlink(secret, h.codex() + "/" + name);
        h.handToUser();

        const RunResult r = h.run();
        // The user cannot read it, so neither can the run: the backup fails
        // and leaves nothing, and root's file is as it was.
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err.rfind(switchLine(kNoEntry) + kBackupFailed, 0), 0u) << r.err;
        EXPECT_EQ(backupDirs(h.home()), std::vector<std::string>{});
        for (const auto& [path, entry] : snapshotTree(h.home())) {
            EXPECT_EQ(entry.find("SECRET"), std::string::npos) << path;
        }
        EXPECT_EQ(readFile(secret), kRootSecret);
        EXPECT_EQ(fileMode(secret), 0600u);
        EXPECT_EQ(notOwnedBy(h.home(), kNoEntry), std::vector<std::string>{});
    }
}

TEST_F(SudoRun, LinksOutOfTheHomeMakeNothingThere) {
    struct Case {
        const char* name;
        std::string link;  // below the home
    };
    const Case cases[] = {{"backups", ".codex/backups"}, {"codex dir", ".codex"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SudoHome h(kNoEntry);
        const std::string rootDir = h.outside("root-dir");
        makeDirs(rootDir);
        makeDirs(h.codex());
        writeFile(h.codex() + "/config.toml", kUserConfig, 0644);
        if (c.link == ".codex") std::filesystem::remove_all(h.codex());
        std::filesystem::create_symlink(rootDir, h.home() + "/" + c.link);
        h.handToUser();
        const auto before = snapshotTree(h.home());

        const RunResult r = h.run();
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err.rfind(switchLine(kNoEntry) + kBackupFailed, 0), 0u) << r.err;
        EXPECT_EQ(listDir(rootDir), std::vector<std::string>{});
        EXPECT_EQ(snapshotTree(h.home()), before);
    }
}

TEST_F(SudoRun, ARootOwnedCodexDirInTheUsersHomeFailsAndStaysAsItWas) {
    SudoHome h(kNoEntry);
    makeDirs(h.codex());
    writeFile(h.codex() + "/config.toml", kUserConfig, 0644);
    writeFile(h.codex() + "/auth.json", kUserAuth, 0644);
    h.handToUser();
    chownTree(h.codex(), User{0, 0});
    const auto before = snapshotTree(h.home());

    const RunResult r = h.run();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err.rfind(switchLine(kNoEntry) + kBackupFailed, 0), 0u) << r.err;
    EXPECT_EQ(snapshotTree(h.home()), before);
    EXPECT_EQ(notOwnedBy(h.codex(), User{0, 0}), std::vector<std::string>{});
}

TEST_F(SudoRun, StatusLooksAsTheUser) {
    SudoHome h(kNoEntry);
    const std::string secret = h.outside("root-only");
    writeFile(secret, kRootSecret, 0600);
    makeDirs(h.codex());
    std::filesystem::create_symlink(secret, h.codex() + "/config.toml");
    h.handToUser();

    RunOptions o;
    o.args = {"status"};
    o.env = toolEnv(h.home(), "/nonexistent");
    const RunResult r = runTool(o);
    // Root could read the file; the user cannot, and status says so.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, switchLine(kNoEntry));
    EXPECT_NE(r.out.find("permission denied"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("SECRET"), std::string::npos) << r.out;
}

TEST_F(SudoRun, AHomeThatCannotBeExaminedStopsBeforeAnything) {
    TempDir root;
    const std::string home = root / "loop";
    std::filesystem::create_symlink(home, home);
    // The walk to the Codex directory follows root's own link until it gives up.
    const std::string prefix = "切换为主目录所有者身份失败: open " + home + ": too many levels of symbolic links";
    for (const bool status : {false, true}) {
        SCOPED_TRACE(status ? "status" : "wizard");
        RunOptions o;
        if (status) o.args = {"status"};
        o.env = toolEnv(home, fakePgrepDir(root));
        o.stdinData = "1\n" + wizard::kKey + "\n" + wizard::kKey + "\n";
        const RunResult r = runTool(o);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_FALSE(pathExists(root / "fakebin/pgrep.log")) << "the process check ran";
    }
}

TEST_F(SudoRun, ACodexDirTheUserCannotUseIsBrokenAndStopsTheWizardBeforeTheKey) {
    const struct {
        const char* name;
        mode_t mode;        // of ~/.codex, the user's
        bool backups;       // ~/.codex/backups is there, open to the user
        std::string error;  // the wizard's line, after the Codex directory's path
        std::string statusProblem;
    } cases[] = {
        {"unreadable", 0000, false, "创建备份失败: mkdir {codex}/backups: permission denied\n",
         "- 读取 config.toml 失败: stat {codex}/config.toml: permission denied\n"},
        {"read-only", 0555, false, "创建备份失败: mkdir {codex}/backups: permission denied\n", ""},
        // The backup could be made, but config.toml could not be replaced.
        {"read-only, with backups", 0555, true, "写入配置失败: access {codex}: permission denied\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SudoHome h(kNoEntry);
        makeDirs(h.codex());
        writeFile(h.codex() + "/config.toml", kUserConfig, 0644);
        writeFile(h.codex() + "/auth.json", kUserAuth, 0644);
        if (c.backups) makeDirs(h.codex() + "/backups");
        h.handToUser();
        ::chmod(h.codex().c_str(), c.mode);
        const auto fill = [&](std::string text) {
            for (size_t at; (at = text.find("{codex}")) != std::string::npos;) text.replace(at, 7, h.codex());
            return text;
        };

        const RunResult r = h.run();
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, "") << "no question is asked";
        EXPECT_EQ(r.err, switchLine(kNoEntry) + fill(c.error));

        RunOptions o;
        o.args = {"status"};
        o.env = toolEnv(h.home(), "/nonexistent");
        const RunResult st = runTool(o);
        EXPECT_EQ(st.exitCode, 1);
        EXPECT_NE(st.out.find("State: broken\n"), std::string::npos) << st.out;
        EXPECT_NE(st.out.find(fill(c.statusProblem)), std::string::npos) << st.out;
        ::chmod(h.codex().c_str(), 0755);
    }
}

const std::string kUnsafe = "不使用其他用户能改动的路径: ";

TEST_F(SudoRun, AHomeAnotherUserCouldPlaceInAStickyFolderIsNeitherMadeNorLookedInto) {
    const struct {
        const char* name;
        bool link;  // a link of the user's to root's home, rather than nothing
        std::string reason;
    } cases[] = {
        {"missing home", false, ": missing, in a folder that other users may write to\n"},
        {"the user's link to root's home", true, ": a link that another user could change\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const std::string sticky = root / "tmp";
        makeDirs(sticky);
        ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
        makeDirs(root / "roothome/.codex");
        writeFile(root / "roothome/.codex/config.toml", kRootSecret, 0600);
        const std::string home = sticky + "/x";
        if (c.link) {
            std::filesystem::create_symlink(root / "roothome", home);
            ASSERT_EQ(::lchown(home.c_str(), kNoEntry.uid, kNoEntry.gid), 0);
        }
        const std::string bin = fakePgrepDir(root);
        const auto before = snapshotTree(root.path());
        RunOptions o;
        o.env = toolEnv(home, bin);
        o.stdinData = "1\n" + wizard::kKey + "\n" + wizard::kKey + "\n";
        const RunResult r = runTool(o);
        // Anyone could make that home in between, and choose what is in it.
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, "") << "no question is asked";
        EXPECT_EQ(r.err, kUnsafe + home + c.reason);
        EXPECT_FALSE(pathExists(root / "fakebin/pgrep.log")) << "the process check ran";

        o.args = {"status"};
        const RunResult st = runTool(o);
        if (c.link) {
            EXPECT_EQ(st.exitCode, 1);
            EXPECT_EQ(st.out, "");
            EXPECT_EQ(st.err, kUnsafe + home + c.reason);
        } else {
            EXPECT_EQ(st.exitCode, 0);
            EXPECT_EQ(st.err, "");
            EXPECT_NE(st.out.find("State: unconfigured\n"), std::string::npos) << st.out;
        }
        EXPECT_EQ(snapshotTree(root.path()), before);
    }
}

TEST_F(SudoRun, RootsHomeInAFolderOthersMayWriteToIsRefused) {
    for (const mode_t mode : {mode_t{0777}, mode_t{0775}}) {
        SCOPED_TRACE(mode);
        TempDir root;
        const std::string shared = root / "shared";
        const std::string codex = shared + "/h/.codex";
        makeDirs(codex);
        writeFile(codex + "/config.toml", kUserConfig, 0600);
        ASSERT_EQ(::chmod(shared.c_str(), mode), 0);
        const auto before = snapshotTree(shared);
        RunOptions o;
        o.env = toolEnv(shared + "/h", fakePgrepDir(root));
        o.stdinData = "1\n" + wizard::kKey + "\n" + wizard::kKey + "\n";
        for (const bool status : {false, true}) {
            SCOPED_TRACE(status ? "status" : "wizard");
            if (status) o.args = {"status"};
            const RunResult r = runTool(o);
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, kUnsafe + shared + ": writable by other users\n");
            EXPECT_EQ(snapshotTree(shared), before);
        }
    }
}

TEST_F(SudoRun, RootsBackupsLinkIsFollowedOnlyWhereNoOtherUserCouldReach) {
    const auto other = nobody();
    if (!other) GTEST_SKIP() << "no user nobody";
    struct Case {
        const char* name;
        bool othersFolder;  // the link leads into a folder of nobody's
        bool passes;
    };
    const Case cases[] = {
        {"a folder of root's, closed to others", false, true},
        {"a folder of another user's", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        ::chmod(root.path().c_str(), 0755);
        const std::string codex = root / "h/.codex";
        const std::string stash = root / "stash";
        makeDirs(codex);
        makeDirs(stash);
        writeFile(codex + "/config.toml", kUserConfig, 0600);
        writeFile(codex + "/auth.json", kUserAuth, 0600);
        if (c.othersFolder) {
            ASSERT_EQ(::chown(stash.c_str(), other->uid, other->gid), 0);
        }
        std::filesystem::create_symlink(stash, codex + "/backups");
        const auto before = snapshotTree(root / "h");

        RunOptions o;
        o.env = toolEnv(root / "h", fakePgrepDir(root));
        o.stdinData = "1\n" + wizard::kKey + "\n" + wizard::kKey + "\n";
        o.timeLimit = 30s;
        const RunResult r = runTool(o);
        if (c.passes) {
            EXPECT_EQ(r.exitCode, 0) << r.err;
            EXPECT_EQ(listDir(stash).size(), 1u);
            continue;
        }
        // Refused before the first question, in the walk's words.
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, kUnsafe + stash + ": owned by another user\n");
        EXPECT_EQ(listDir(stash), std::vector<std::string>{});
        EXPECT_EQ(snapshotTree(root / "h"), before);
    }
}

TEST_F(SudoRun, AHomeLinkTheUserSwapsDuringTheRunLeadsNowhereOfRoots) {
    // The run finishes in the Codex directory it walked to and holds.
    const std::vector<std::string> tools = toolsThatRunPgrepFromPath();
    if (tools.empty()) GTEST_SKIP() << "no build of the tool here takes pgrep from PATH";
    for (const std::string& tool : tools) {
        SCOPED_TRACE(tool);
        TempDir root;
        ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
        // Root's own Codex folder, with a file only root may read.
        const std::string rootCodex = root / "roothome/.codex";
        makeDirs(rootCodex);
        writeFile(rootCodex + "/config.toml", kRootSecret, 0600);
        const auto rootBefore = snapshotTree(root / "roothome");
        // The user's folder, with the home reached through the user's link.
        const std::string user = root / "u";
        makeDirs(user + "/real/.codex");
        writeFile(user + "/real/.codex/config.toml", kUserConfig, 0644);
        std::filesystem::create_symlink("real", user + "/home");
        chownTree(user, kNoEntry);
        // The process check runs as the user, once the run holds the home:
        // it points the link at root's home.
        const std::string bin = root / "bin";
        writeScript(bin, "pgrep", "/bin/ln -sfn " + root / "roothome" + " " + user + "/home\nexit 1\n");
        ::chmod(bin.c_str(), 0755);

        RunOptions o;
        o.env = toolEnv(user + "/home", bin);
        o.stdinData = "1\n" + wizard::kKey + "\n" + wizard::kKey + "\n";
        const RunResult r = runTool(o, tool);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, switchLine(kNoEntry));
        EXPECT_EQ(std::filesystem::read_symlink(user + "/home").string(), root / "roothome") << "the swap did not run";
        // Written in the folder the run holds, the user's own "real".
        EXPECT_EQ(readFile(user + "/real/.codex/auth.json"), wizard::authJSONFor(wizard::kKey));
        EXPECT_NE(readFile(user + "/real/.codex/config.toml"), kUserConfig);
        EXPECT_EQ(backupDirs(user + "/real").size(), 1u);
        // Nothing of root's was read, copied or changed.
        EXPECT_EQ(snapshotTree(root / "roothome"), rootBefore);
        for (const auto& [path, entry] : snapshotTree(user)) {
            EXPECT_EQ(entry.find("SECRET"), std::string::npos) << path;
        }
        EXPECT_EQ(notOwnedBy(user, kNoEntry), std::vector<std::string>{});
        EXPECT_FALSE(wizard::leaksKey(r.out + r.err));
    }
}

}  // namespace
}  // namespace codex::testing
