// On Linux the backups' SHA-256 comes from libcrypto, which the tool loads the
// first time it takes a digest: a run that takes none never loads it, and a
// backup without it fails, saying why, and leaves the home as it was.
#include <gtest/gtest.h>

#include <string>

#include "codex/build_config.hpp"
#include "support/harness.hpp"
#include "support/wizard.hpp"

namespace codex::testing {
namespace {

#if defined(__linux__)

// What the dynamic loader wrote, with LD_DEBUG=files, into the files below
// `dir` (one per process: the tool and the pgrep it starts).
std::string loaderLog(const std::string& dir) {
    std::string log;
    for (const std::string& name : listDir(dir)) log += readFile(dir + "/" + name);
    return log;
}

TEST(DigestLibrary, LoadedByTheBackupAndNeverByStatus) {
    TempDir root;
    const std::string home = root / "home";
    const std::string wizardLog = root / "wizard-ld";
    const std::string statusLog = root / "status-ld";
    makeDirs(wizardLog);
    makeDirs(statusLog);
    writeFile(home + "/.codex/config.toml", wizard::kUserConfig);

    RunOptions o;
    o.env = toolEnv(home, fakePgrepDir(root));
    o.env["LD_DEBUG"] = "files";
    o.env["LD_DEBUG_OUTPUT"] = wizardLog + "/ld";
    o.stdinData = wizard::input("1");
    const RunResult wizardRun = runTool(o);
    ASSERT_EQ(wizardRun.exitCode, 0) << wizardRun.err;
    EXPECT_NE(loaderLog(wizardLog).find(CODEX_LIBCRYPTO_SONAME), std::string::npos);

    o.args = {"status"};
    o.stdinData = "";
    o.env["LD_DEBUG_OUTPUT"] = statusLog + "/ld";
    const RunResult statusRun = runTool(o);
    ASSERT_EQ(statusRun.exitCode, 0) << statusRun.err;
    const std::string log = loaderLog(statusLog);
    EXPECT_NE(log, "");
    EXPECT_EQ(log.find("libcrypto"), std::string::npos) << log;
}

TEST(DigestLibrary, ABackupWithoutItFailsWithTheLoadersReason) {
    TempDir root;
    const std::string home = root / "home";
    const std::string libs = root / "lib";
    // Found before the system's copy, and no shared object at all.
    writeFile(libs + "/" + CODEX_LIBCRYPTO_SONAME, "");
    writeFile(home + "/.codex/config.toml", wizard::kUserConfig);
    const auto before = snapshotTree(home);

    RunOptions o;
    o.env = toolEnv(home, fakePgrepDir(root));
    o.env["LD_LIBRARY_PATH"] = libs;
    o.stdinData = wizard::input("1");
    const RunResult r = runTool(o);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("创建备份失败: sha256 " + home + "/.codex/config.toml: " + libs + "/" +
                         CODEX_LIBCRYPTO_SONAME + ": file too short\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(snapshotTree(home), before);
}

#endif

}  // namespace
}  // namespace codex::testing
