// Root working in another user's home, as through sudo that keeps HOME:
// everything the wizard creates or replaces there belongs to that user, with
// the bits the user's own run would have left, after a success and after a
// failed run that was put back; a link the user planted never redirects an
// ownership change.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <string>

#include "support/harness.hpp"
#include "support/wizard.hpp"

namespace codex::testing {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kUser = 4242;
constexpr gid_t kGroup = 4343;

const std::string kUserConfig = "model = \"gpt-5\"\n";
const std::string kUserAuth = "{\n  \"auth_mode\": \"chatgpt\"\n}\n";

struct Entry {
    uid_t uid;
    gid_t gid;
    mode_t bits;
    bool dir;
};

// Every entry below `root`, by relative path, links not followed.
std::map<std::string, Entry> entries(const std::string& root) {
    std::map<std::string, Entry> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        out[std::filesystem::relative(e.path(), root).string()] = {
            st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777), S_ISDIR(st.st_mode)};
    }
    return out;
}

struct OwnerCase {
    const char* name;
    bool codexDirExists;      // else only the home is the user's
    bool userFiles;           // config.toml and auth.json of the user's, 0644
    bool configLinkedToRoot;  // config.toml is a link to a file of root's
    bool writeFails;          // a file-size limit fails the auth.json write
};

void PrintTo(const OwnerCase& c, std::ostream* os) { *os << c.name; }

class SudoOwner : public ::testing::TestWithParam<OwnerCase> {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    }
};

TEST_P(SudoOwner, WhatTheRunLeavesBelongsToTheUser) {
    const OwnerCase& c = GetParam();
    const ScopedUmask umask(022);
    TempDir root;
    const std::string home = root / "home";
    const std::string codex = home + "/.codex";
    const std::string outside = root / "root-owned.toml";
    makeDirs(home);
    writeFile(outside, kUserConfig, 0644);
    if (c.codexDirExists) makeDirs(codex);
    if (c.userFiles) {
        writeFile(codex + "/config.toml", kUserConfig, 0644);
        writeFile(codex + "/auth.json", kUserAuth, 0644);
    }
    if (c.configLinkedToRoot) {
        makeDirs(codex);
        std::filesystem::create_symlink(outside, codex + "/config.toml");
    }
    // The home and all in it are the user's; the link's target is root's.
    for (const std::string& p : {home, codex, codex + "/config.toml", codex + "/auth.json"}) {
        (void)::lchown(p.c_str(), kUser, kGroup);
    }

    RunOptions o;
    o.env = toolEnv(home, fakePgrepDir(root));
    o.stdinData = "1\n" + wizard::kKey + "\n" + wizard::kKey + "\n";
    if (c.writeFails) o.shellSetup = "ulimit -f 3";
    o.timeLimit = 30s;
    const RunResult r = runTool(o);
    ASSERT_EQ(r.exitCode, c.writeFails ? 1 : 0) << r.err;
    if (c.writeFails) {
        EXPECT_NE(r.err.find("已恢复本轮备份:\n"), std::string::npos) << r.err;
    }

    for (const auto& [rel, e] : entries(codex)) {
        SCOPED_TRACE(rel);
        EXPECT_EQ(e.uid, kUser);
        EXPECT_EQ(e.gid, kGroup);
        const std::string name = std::filesystem::path(rel).filename().string();
        mode_t bits = 0600;  // what the tool writes or copies
        if (e.dir) bits = 0755;
        if (name == "manifest.json") bits = 0644;
        // A restored file is written into the file in place and keeps its bits.
        if (c.writeFails && name == "auth.json" && c.userFiles) bits = 0644;
        EXPECT_EQ(e.bits, bits) << std::oct << e.bits;
    }
    struct stat st {};
    ASSERT_EQ(::stat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "the link's target changed hands";
    EXPECT_EQ(readFile(outside), kUserConfig);
    if (!c.writeFails) {
        EXPECT_EQ(readFile(codex + "/auth.json"), wizard::authJSONFor(wizard::kKey));
    } else if (c.userFiles) {
        EXPECT_EQ(readFile(codex + "/config.toml"), kUserConfig);
        EXPECT_EQ(readFile(codex + "/auth.json"), kUserAuth);
    }
}

const OwnerCase kOwnerCases[] = {
    {"fresh_home", false, false, false, false},       {"empty_codex_dir", true, false, false, false},
    {"user_files", true, true, false, false},         {"config_linked_to_a_root_file", true, false, true, false},
    {"failed_and_restored", true, true, false, true}, {"failed_in_a_fresh_home", false, false, false, true},
};

INSTANTIATE_TEST_SUITE_P(Homes, SudoOwner, ::testing::ValuesIn(kOwnerCases),
                         [](const ::testing::TestParamInfo<OwnerCase>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
}  // namespace codex::testing
