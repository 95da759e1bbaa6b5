// A backup that fails takes away what it made: no backup directory without
// its manifest is ever left for someone undoing by hand to copy from.
#include <gtest/gtest.h>

#include <string>

#include "support/harness.hpp"
#include "support/wizard.hpp"

namespace codex::testing {
namespace {

TEST(FailedBackup, AFileSizeLimitLeavesTheHomeAsItWas) {
    struct Case {
        const char* name;
        bool olderBackup;
    };
    for (const Case c : {Case{"first run", false}, Case{"after an earlier run", true}}) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const std::string home = root / "home";
        // Far over the limit below, so that the copy cannot be made whole.
        writeFile(home + "/.codex/config.toml", "# " + std::string(64 * 1024, 'x') + "\nmodel = \"o3\"\n", 0644);
        if (c.olderBackup) writeFile(home + "/.codex/backups/20240101T000000000000000/manifest.json", "{}", 0644);
        const auto before = snapshotTree(home);

        RunOptions o;
        o.env = toolEnv(home, fakePgrepDir(root));
        o.stdinData = "1\n" + wizard::kShortKey + "\n" + wizard::kShortKey + "\n";
        o.shellSetup = "ulimit -f 8";
        const RunResult r = runTool(o);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err.rfind("创建备份失败: write " + home + "/.codex/backups/", 0), 0u) << r.err;
        EXPECT_EQ(snapshotTree(home), before);
    }
}

}  // namespace
}  // namespace codex::testing
