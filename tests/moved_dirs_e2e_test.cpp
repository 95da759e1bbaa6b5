// Folders moved while the tool waits for the key: the run goes on in the
// Codex directory it walked to and holds open (or makes it in the deepest
// folder it held), wherever that now is. What
// has since taken the old path is never read, written or backed up, and a
// failed write puts the backup back where it was taken.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/fault_runs.hpp"
#include "support/harness.hpp"
#include "support/wizard.hpp"

namespace codex::testing {
namespace {

const std::string kDecoy = "model = \"decoy\"\n";

struct Move {
    const char* name;
    // What the fake pgrep does in the home, before any question is asked.
    const char* script;
    // Where the held Codex directory is afterwards, below the test root.
    const char* heldDir;
};

const Move kMoves[] = {
    {"CodexDirRenamed", "mv home/.codex home/moved && mkdir home/.codex", "home/moved"},
    {"HomeRenamed", "mv home home-moved && mkdir -p home/.codex", "home-moved/.codex"},
    {"HomeSwappedForALink", "mv home home-moved && mkdir -p elsewhere/.codex && ln -s elsewhere home",
     "home-moved/.codex"},
};

// A home with the user's two files and a pgrep that makes the move; the
// decoy config.toml then waits at the old path.
struct MovedHome {
    TempDir root;
    std::string bin = root / "bin";

    explicit MovedHome(const Move& move) {
        makeDirs(root / "home/.codex");
        writeFile(root / "home/.codex/config.toml", wizard::kUserConfig, 0600);
        writeFile(root / "home/.codex/auth.json", wizard::kUserAuth, 0600);
        writeScript(bin, "pgrep",
                    "PATH=/usr/bin:/bin\ncd " + root.path() + " && " + move.script + " && printf '%s' '" + kDecoy +
                        "' > home/.codex/config.toml\nexit 1\n");
    }

    RunOptions options() const {
        RunOptions o;
        o.env = toolEnv(root / "home", bin);
        o.stdinData = wizard::input("1");
        return o;
    }
};

TEST(MovedDuringTheRun, TheRunFinishesInTheDirectoryItHolds) {
    for (const Move& move : kMoves) {
        SCOPED_TRACE(move.name);
        MovedHome home(move);
        const RunResult r = runTool(home.options());
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const std::string held = home.root / move.heldDir;
        EXPECT_EQ(readFile(held + "/auth.json"), wizard::authJSONFor(wizard::kKey));
        EXPECT_NE(readFile(held + "/config.toml").find("model = \"gpt-5\""), std::string::npos);
        // The backup is in the held directory, and holds the user's files.
        const std::vector<std::string> backups = listDir(held + "/backups");
        ASSERT_EQ(backups.size(), 1u);
        EXPECT_EQ(readFile(held + "/backups/" + backups[0] + "/config.toml.bak"), wizard::kUserConfig);
        EXPECT_EQ(readFile(held + "/backups/" + backups[0] + "/auth.json.bak"), wizard::kUserAuth);
        // What now stands at the old path was left alone.
        EXPECT_EQ(listDir(home.root / "home/.codex"), std::vector<std::string>{"config.toml"});
        EXPECT_EQ(readFile(home.root / "home/.codex/config.toml"), kDecoy);
    }
}

TEST(MovedDuringTheRun, AMissingCodexDirIsMadeInTheFolderTheWalkHeld) {
    TempDir root;
    makeDirs(root / "home");
    const std::string bin = root / "bin";
    writeScript(bin, "pgrep",
                "PATH=/usr/bin:/bin\ncd " + root.path() + " && mv home home-moved && mkdir home\nexit 1\n");
    RunOptions o;
    o.env = toolEnv(root / "home", bin);
    o.stdinData = wizard::input("1");
    const RunResult r = runTool(o);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(readFile(root / "home-moved/.codex/auth.json"), wizard::authJSONFor(wizard::kKey));
    EXPECT_EQ(listDir(root / "home-moved/.codex/backups").size(), 1u);
    EXPECT_EQ(listDir(root / "home"), std::vector<std::string>{});
}

TEST(MovedDuringTheRun, AFailedWriteRestoresInTheDirectoryItHolds) {
    if (!haveFaultsBinary()) GTEST_SKIP() << "no fault-injection build";
    for (const Move& move : kMoves) {
        SCOPED_TRACE(move.name);
        MovedHome home(move);
        RunOptions o = home.options();
        // The second replacement (auth.json) fails: config.toml goes back.
        o.env["CODEX_FAULT"] = "rename:2:EIO";
        const RunResult r = runTool(o, faultsBinary());
        ASSERT_EQ(r.exitCode, 1) << r.err;
        const std::string held = home.root / move.heldDir;
        EXPECT_NE(r.err.find("已恢复本轮备份"), std::string::npos) << r.err;
        EXPECT_EQ(readFile(held + "/config.toml"), wizard::kUserConfig);
        EXPECT_EQ(readFile(held + "/auth.json"), wizard::kUserAuth);
        EXPECT_EQ(tempLeftovers(home.root.path()), std::vector<std::string>{});
        EXPECT_EQ(listDir(home.root / "home/.codex"), std::vector<std::string>{"config.toml"});
        EXPECT_EQ(readFile(home.root / "home/.codex/config.toml"), kDecoy);
    }
}

}  // namespace
}  // namespace codex::testing
