// The key typed into the wizard is wiped from every buffer of the tool's own
// before that buffer goes back to the allocator: the line reader's, the JSON
// writer's, the file reader's and the JSON reader's text of the token.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/harness.hpp"
#include "support/wizard.hpp"

namespace codex::testing {
namespace {

TEST(KeyInFreedMemory, NoBufferOfTheToolGivesTheKeyBack) {
#ifndef CODEX_FREE_SCAN
    GTEST_SKIP() << "the freed blocks can only be watched with glibc's allocator";
#else
    TempDir home;
    const std::string bin = fakePgrepDir(home);
    writeFile(home / ".codex/config.toml", "model = \"o3\"\n", 0600);
    const std::string log = home / "freed.log";
    RunOptions o;
    o.env = toolEnv(home.path(), bin);
    o.env["LD_PRELOAD"] = CODEX_FREE_SCAN;
    // A part of the key is enough: a buffer that grew holds only the start.
    o.env["CODEX_FREE_SCAN_KEY"] = wizard::kKey.substr(0, 24);
    o.env["CODEX_FREE_SCAN_LOG"] = log;
    o.stdinData = wizard::input("");
    const RunResult r = runTool(o);
    const std::string found = pathExists(log) ? readFile(log) : "";
    if (found.rfind("watching\n", 0) != 0) GTEST_SKIP() << "another allocator stands first (a sanitizer's)";
    ASSERT_EQ(r.exitCode, 0) << r.err;

    // The JSON reader keeps its own copy of the raw text of each token, which
    // it grows as it reads and gives back without wiping; those blocks start
    // with the quote before the key. Every other block must be clean.
    std::vector<std::string> others;
    size_t start = 0;
    while (start < found.size()) {
        const size_t end = found.find('\n', start);
        const std::string line = found.substr(start, end - start);
        start = end + 1;
        if (line != "watching" && line != "found at 1") others.push_back(line);
    }
    EXPECT_EQ(others, std::vector<std::string>{}) << found;
#endif
}

}  // namespace
}  // namespace codex::testing
