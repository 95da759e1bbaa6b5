// Backups of the live Codex files: names, manifest bytes, copies, collisions
// and failures, on real temporary directories with an injected clock.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/codex/backup_detail.hpp"
#include "internal/codex/error.hpp"
#include "internal/codex/platform.hpp"
#include "support/harness.hpp"

namespace codex::testing {
namespace {

// 2025-06-01T08:30:05Z.
constexpr std::time_t kInstant = 1748766605;
const std::string kStamp = "20250601T083005000000000";
const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A clock that returns the given readings in turn (the last one again when
// they run out) and counts how often it was read.
struct FakeClock {
    std::vector<std::time_t> readings;
    std::shared_ptr<int> reads = std::make_shared<int>(0);

    BackupClock clock() const {
        return [readings = readings, reads = reads] {
            const size_t i = static_cast<size_t>(*reads);
            ++*reads;
            return readings[i < readings.size() ? i : readings.size() - 1];
        };
    }
};

// Sets TZ for one scope and puts the old value back afterwards.
class ZoneGuard {
public:
    explicit ZoneGuard(const char* zone) : zone_("TZ", zone) { ::tzset(); }

private:
    // Members go away in reverse order: the old TZ is back before tzset runs.
    struct Reload {
        ~Reload() { ::tzset(); }
    } reload_;
    ScopedEnv zone_;
};

// The local hour of `t` in the zone in force, to prove a zone took effect.
int localHour(std::time_t t) {
    std::tm local{};
    localtime_r(&t, &local);
    return local.tm_hour;
}

// The live files and everything else under the home, without the backups
// that a run may have made (a backups entry that is not a directory stays).
std::map<std::string, std::string> liveState(const std::string& home) {
    auto tree = snapshotTree(home);
    for (auto it = tree.begin(); it != tree.end();) {
        const bool backupDir = it->first == ".codex/backups" && it->second.find(" dir") != std::string::npos;
        if (backupDir || it->first.rfind(".codex/backups/", 0) == 0) {
            it = tree.erase(it);
        } else {
            ++it;
        }
    }
    return tree;
}

class BackupTest : public ::testing::Test {
protected:
    // With no creation mask the bits on disk are exactly the bits asked for.
    ScopedUmask noMask_{0};

    Result<BackupManifest> backup(std::vector<std::time_t> readings = {kInstant}, ConfigMode mode = ModeProvider) {
        clock.readings = std::move(readings);
        return CreateBackup(paths, mode, PlatformMacOS, clock.clock());
    }

    TempDir tmp;
    std::string home = tmp / "Users/user";
    CodexPaths paths = ResolveCodexPaths(home);
    FakeClock clock;
};

TEST_F(BackupTest, WorkedExampleMatchesByteForByte) {
    // 16:30:05 local time in a zone eight hours ahead of UTC.
    ZoneGuard zone("<+08>-8");
    ASSERT_EQ(localHour(kInstant), 16);
    writeFile(paths.ConfigPath, "", 0600);

    const auto r = backup();
    ASSERT_TRUE(r) << r.error().text;

    const std::string dir = paths.BackupRoot + "/" + kStamp;
    const std::string expected =
        "{\n"
        "  \"platform\": \"macos\",\n"
        "  \"created_at\": \"2025-06-01T08:30:05Z\",\n"
        "  \"mode\": \"provider\",\n"
        "  \"backup_dir\": \"" +
        dir +
        "\",\n"
        "  \"files\": {\n"
        "    \"auth\": {\n"
        "      \"original_path\": \"" +
        home +
        "/.codex/auth.json\",\n"
        "      \"existed\": false\n"
        "    },\n"
        "    \"config\": {\n"
        "      \"original_path\": \"" +
        home +
        "/.codex/config.toml\",\n"
        "      \"backup_path\": \"" +
        dir +
        "/config.toml.bak\",\n"
        "      \"existed\": true,\n"
        "      \"sha256\": \"" +
        kEmptyDigest +
        "\"\n"
        "    }\n"
        "  }\n"
        "}";
    EXPECT_EQ(readFile(dir + "/manifest.json"), expected);
    EXPECT_EQ(listDir(paths.BackupRoot), std::vector<std::string>{kStamp});
    EXPECT_EQ(listDir(dir), (std::vector<std::string>{"config.toml.bak", "manifest.json"}));
    EXPECT_EQ(readFile(dir + "/config.toml.bak"), "");
    EXPECT_EQ(fileMode(dir + "/manifest.json"), 0644u);
    EXPECT_EQ(fileMode(dir + "/config.toml.bak"), 0600u);
    EXPECT_EQ(fileMode(dir), 0755u);
    EXPECT_EQ(fileMode(paths.BackupRoot), 0755u);

    BackupManifest want;
    want.Platform = "macos";
    want.CreatedAt = "2025-06-01T08:30:05Z";
    want.Mode = ModeProvider;
    want.BackupDir = dir;
    want.Files["auth"] = FileBackupRecord{paths.AuthPath, "", false, ""};
    want.Files["config"] = FileBackupRecord{paths.ConfigPath, dir + "/config.toml.bak", true, kEmptyDigest};
    EXPECT_EQ(*r, want);
    EXPECT_EQ(*clock.reads, 2);
}

TEST_F(BackupTest, NamesAreUtcWhateverTheLocalZone) {
    // UTC itself, eight hours ahead, and ten hours behind (where the local
    // date is still 31 May).
    const std::vector<std::pair<const char*, int>> zones = {{"UTC0", 8}, {"<+08>-8", 16}, {"<-10>10", 22}};
    for (const auto& [tz, hour] : zones) {
        ZoneGuard zone(tz);
        ASSERT_EQ(localHour(kInstant), hour) << tz;
        TempDir other;
        paths = ResolveCodexPaths(other.path());
        const auto r = backup();
        ASSERT_TRUE(r) << tz << ": " << r.error().text;
        EXPECT_EQ(r->BackupDir, paths.BackupRoot + "/" + kStamp) << tz;
        EXPECT_EQ(r->CreatedAt, "2025-06-01T08:30:05Z") << tz;
        EXPECT_NE(readFile(r->BackupDir + "/manifest.json").find("\"created_at\": \"2025-06-01T08:30:05Z\""),
                  std::string::npos)
            << tz;
    }
}

TEST_F(BackupTest, DirectoryNameFromFirstReadingCreatedAtFromSecond) {
    writeFile(paths.ConfigPath, "model = \"x\"\n");
    const auto r = backup({kInstant, kInstant + 67});
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->BackupDir, paths.BackupRoot + "/" + kStamp);
    EXPECT_EQ(r->CreatedAt, "2025-06-01T08:31:12Z");
    EXPECT_EQ(*clock.reads, 2);
}

TEST_F(BackupTest, NeitherFileExistsMakesEveryDirectoryAndOnlyTheManifest) {
    // Not even ~/.codex is there yet.
    const auto r = backup({kInstant}, ModeSimple);
    ASSERT_TRUE(r) << r.error().text;
    const std::string dir = paths.BackupRoot + "/" + kStamp;
    EXPECT_EQ(listDir(dir), std::vector<std::string>{"manifest.json"});
    for (const std::string& d : {paths.CodexDir, paths.BackupRoot, dir}) EXPECT_EQ(fileMode(d), 0755u) << d;
    EXPECT_FALSE(pathExists(paths.ConfigPath));
    EXPECT_FALSE(pathExists(paths.AuthPath));

    const std::string manifest = readFile(dir + "/manifest.json");
    EXPECT_NE(manifest.find("\"mode\": \"simple\",\n"), std::string::npos);
    EXPECT_NE(manifest.find("    \"auth\": {\n"
                            "      \"original_path\": \"" +
                            paths.AuthPath +
                            "\",\n"
                            "      \"existed\": false\n"
                            "    },\n"
                            "    \"config\": {\n"
                            "      \"original_path\": \"" +
                            paths.ConfigPath +
                            "\",\n"
                            "      \"existed\": false\n"
                            "    }\n"
                            "  }\n"
                            "}"),
              std::string::npos)
        << manifest;
    EXPECT_EQ(manifest.back(), '}');
    EXPECT_EQ(r->Files.at("config"), (FileBackupRecord{paths.ConfigPath, "", false, ""}));
    EXPECT_EQ(r->Files.at("auth"), (FileBackupRecord{paths.AuthPath, "", false, ""}));
}

TEST_F(BackupTest, CopiesHoldTheExactBytesAndTheLiveDigest) {
    // Every byte value, a CR before LF and a NUL; and a file larger than any
    // copy buffer (one million "a", the FIPS 180-4 long test vector).
    std::string binary;
    for (int round = 0; round < 3; ++round) {
        for (int b = 0; b < 256; ++b) binary += static_cast<char>(b);
    }
    binary += std::string("\r\n\0end", 6);
    const std::string large(1000000, 'a');
    writeFile(paths.ConfigPath, binary, 0644);
    writeFile(paths.AuthPath, large, 0600);
    const auto before = liveState(home);

    const auto r = backup();
    ASSERT_TRUE(r) << r.error().text;
    const auto& config = r->Files.at("config");
    const auto& auth = r->Files.at("auth");
    EXPECT_EQ(config.BackupPath, r->BackupDir + "/config.toml.bak");
    EXPECT_EQ(auth.BackupPath, r->BackupDir + "/auth.json.bak");
    EXPECT_EQ(readFile(config.BackupPath), binary);
    EXPECT_EQ(readFile(auth.BackupPath), large);
    EXPECT_EQ(fileMode(config.BackupPath), 0644u) << "each copy has its live file's bits";
    EXPECT_EQ(fileMode(auth.BackupPath), 0600u);
    EXPECT_EQ(config.SHA256, "5ef805c9a812aa63b2b1d5ae482f90103e2b2c51bbf6a6bf225b8dea9c6b5d40");
    EXPECT_EQ(auth.SHA256, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    EXPECT_EQ(liveState(home), before) << "the live files are only read";
}

TEST_F(BackupTest, MarkupCharactersInPathsAreEscaped) {
    home = tmp / "a<b>&c";
    paths = ResolveCodexPaths(home);
    writeFile(paths.ConfigPath, "x");
    const auto r = backup();
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->BackupDir, home + "/.codex/backups/" + kStamp);

    const std::string escaped = tmp.path() + "/a\\u003cb\\u003e\\u0026c";
    const std::string manifest = readFile(r->BackupDir + "/manifest.json");
    EXPECT_NE(manifest.find("\"backup_dir\": \"" + escaped + "/.codex/backups/" + kStamp + "\",\n"), std::string::npos)
        << manifest;
    EXPECT_NE(manifest.find("\"original_path\": \"" + escaped + "/.codex/config.toml\",\n"), std::string::npos);
    EXPECT_EQ(manifest.find_first_of("<>&"), std::string::npos) << manifest;
}

TEST_F(BackupTest, RunsWithinOneSecondNeverShareADirectory) {
    std::vector<BackupManifest> runs;
    std::vector<std::string> manifests;
    for (const char* content : {"first", "second", "third"}) {
        writeFile(paths.ConfigPath, content);
        const auto r = backup();
        ASSERT_TRUE(r) << r.error().text;
        runs.push_back(*r);
        manifests.push_back(readFile(r->BackupDir + "/manifest.json"));
    }

    const std::string base = paths.BackupRoot + "/" + kStamp;
    EXPECT_EQ(listDir(paths.BackupRoot), (std::vector<std::string>{kStamp, kStamp + "-2", kStamp + "-3"}));
    const std::vector<std::string> dirs = {base, base + "-2", base + "-3"};
    const std::vector<std::string> contents = {"first", "second", "third"};
    for (size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(runs[i].BackupDir, dirs[i]);
        EXPECT_EQ(runs[i].CreatedAt, "2025-06-01T08:30:05Z");
        EXPECT_EQ(runs[i].Files.at("config").BackupPath, dirs[i] + "/config.toml.bak");
        EXPECT_EQ(readFile(dirs[i] + "/config.toml.bak"), contents[i]);
        EXPECT_EQ(fileMode(dirs[i]), 0755u);
        // Each manifest is still the one its own run wrote.
        EXPECT_EQ(readFile(dirs[i] + "/manifest.json"), manifests[i]);
        EXPECT_NE(manifests[i].find("\"backup_dir\": \"" + dirs[i] + "\""), std::string::npos);
    }
}

TEST_F(BackupTest, ATakenNameIsNeverReusedWhateverHoldsIt) {
    // A regular file and a dangling link hold the first two names: neither
    // is written through nor replaced.
    const std::string base = paths.BackupRoot + "/" + kStamp;
    writeFile(base, "not a backup");
    makeDirs(tmp / "elsewhere");
    ASSERT_EQ(::symlink((tmp / "elsewhere/target").c_str(), (base + "-2").c_str()), 0);
    writeFile(paths.AuthPath, "{}");

    const auto r = backup();
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->BackupDir, base + "-3");
    EXPECT_EQ(readFile(base), "not a backup");
    EXPECT_FALSE(pathExists(tmp / "elsewhere/target"));
    EXPECT_EQ(readFile(base + "-3/auth.json.bak"), "{}");
}

TEST_F(BackupTest, FailuresReturnTheSystemErrorAndAnEmptyManifest) {
    struct Case {
        const char* name;
        std::function<void(const CodexPaths&)> arrange;
        std::function<std::string(const CodexPaths&)> error;
        int code;
    };
    const std::vector<Case> cases = {
        {"backup root is a regular file",
         [](const CodexPaths& p) {
             writeFile(p.ConfigPath, "model = \"x\"\n");
             writeFile(p.BackupRoot, "in the way");
         },
         [](const CodexPaths& p) { return "mkdir " + p.BackupRoot + ": not a directory"; }, ENOTDIR},
        {"codex dir is a regular file", [](const CodexPaths& p) { writeFile(p.CodexDir, "in the way"); },
         [](const CodexPaths& p) { return "mkdir " + p.CodexDir + ": not a directory"; }, ENOTDIR},
        {"config.toml is a directory",
         [](const CodexPaths& p) {
             makeDirs(p.ConfigPath + "/inner");
             writeFile(p.AuthPath, "{\"auth_mode\": \"apikey\"}");
         },
         [](const CodexPaths& p) { return "read " + p.ConfigPath + ": is a directory"; }, EISDIR},
    };
    for (const Case& c : cases) {
        TempDir other;
        const std::string h = other / "home";
        paths = ResolveCodexPaths(h);
        c.arrange(paths);
        const auto before = liveState(h);

        const auto r = backup();
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().text, c.error(paths)) << c.name;
        EXPECT_EQ(r.error().code, c.code) << c.name;
        EXPECT_EQ(liveState(h), before) << c.name;
    }
}

TEST_F(BackupTest, ACopyAlwaysMatchesItsRecordedDigestWhileAnotherProgramSavesTheFile) {
    // Another program saves config.toml over and over, as editors do, by
    // renaming a finished file into place, so any read sees one whole
    // version. A backup taken meanwhile may copy one version and digest the
    // next; it must never record a digest that its copy does not have, or the
    // restore would refuse the copy exactly when it is needed.
    const std::string versions[] = {"model = \"a\"\n", "model = \"b\"\n"};
    writeFile(paths.ConfigPath, versions[0], 0600);
    std::atomic<bool> stop{false};
    std::thread saver([&] {
        const std::string next = paths.ConfigPath + ".saving";
        for (size_t i = 1; !stop; ++i) {
            writeFile(next, versions[i % 2], 0600);
            ::rename(next.c_str(), paths.ConfigPath.c_str());
        }
    });
    int backups = 0;
    for (int run = 0; run < 300; ++run) {
        const auto r = backup();
        if (!r) {
            EXPECT_NE(r.error().text.find("kept changing"), std::string::npos) << r.error().text;
            continue;
        }
        ++backups;
        const FileBackupRecord& config = r->Files.at("config");
        const auto copied = sha256ForFile(config.BackupPath);
        ASSERT_TRUE(copied) << copied.error().text;
        ASSERT_EQ(*copied, config.SHA256) << "run " << run;
    }
    stop = true;
    saver.join();
    EXPECT_GT(backups, 0);
    // A backup that gave up took its directory with it.
    for (const std::string& dir : listDir(paths.BackupRoot)) {
        EXPECT_TRUE(pathExists(paths.BackupRoot + "/" + dir + "/manifest.json")) << dir;
    }
}

TEST_F(BackupTest, AFailedBackupTakesAwayWhatItMade) {
    // A directory at auth.json fails its copy after config.toml was copied.
    struct Case {
        const char* name;
        bool olderBackup;  // a backup of an earlier run is there
    };
    for (const Case c : {Case{"first backup", false}, Case{"after an earlier one", true}}) {
        SCOPED_TRACE(c.name);
        TempDir other;
        paths = ResolveCodexPaths(other / "home");
        writeFile(paths.ConfigPath, "model = \"o3\"\n", 0600);
        makeDirs(paths.AuthPath);
        if (c.olderBackup) writeFile(paths.BackupRoot + "/20240101T000000000000000/manifest.json", "{}", 0644);
        const auto before = snapshotTree(other.path());

        const auto r = backup();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, EISDIR) << r.error().text;
        EXPECT_EQ(r.error().text.find("removing"), std::string::npos) << r.error().text;
        // Every backup directory left holds its manifest; the failed one is gone.
        EXPECT_EQ(snapshotTree(other.path()), before);
    }
}

}  // namespace
}  // namespace codex::testing
