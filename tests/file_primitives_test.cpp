// The small file operations under the configuration writer and the backups.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <regex>

#include "internal/codex/backup.hpp"
#include "internal/codex/backup_detail.hpp"
#include "internal/codex/config_detail.hpp"
#include "internal/codex/error.hpp"
#include "internal/codex/fsys.hpp"
#include "internal/codex/fsys_io.hpp"
#include "internal/codex/sha256.hpp"
#include "support/harness.hpp"

namespace codex::testing {
namespace {

namespace fs = std::filesystem;

// Members are built in declaration order and destroyed in reverse, so the mask is in place before
// the temporary directory exists and outlasts its removal. A mask of 022 leaves the modes these
// tests pass to writeFile as they are: 0644 & ~022 is still 0644, and 0640 stays 0640.
class FilePrimitivesTest : public ::testing::Test {
protected:
    ScopedUmask mask{022};
    TempDir tmp;

    std::string path(const std::string& rel) const { return tmp / rel; }

    // Names of leftover temporary files in `dir`.
    static std::vector<std::string> leftovers(const std::string& dir) {
        // Matches on the name prefix alone, so a temporary file counts whatever number follows it.
        // An empty result is what each caller wants, after success and failure alike.
        std::vector<std::string> out;
        for (const std::string& name : listDir(dir)) {
            if (name.rfind(".codex-qelvix-", 0) == 0) out.push_back(name);
        }
        return out;
    }
};

// Bytes of every value, longer than any copy buffer and not a multiple of it.
std::string binaryData(size_t size) {
    // A fixed, nonzero seed gives the same bytes on every run, so a failure can be repeated. Zero
    // must not be used as the seed: the shifts and xors would keep it at zero and every byte would
    // be the same.
    std::string data(size, '\0');
    uint32_t x = 2463534242u;
    for (char& c : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return data;
}

// Absence is a normal answer, failure is not: a missing name, a missing parent and a link to
// nothing all give false without an error, while a file used as a directory or a link that never
// resolves gives an error.
TEST_F(FilePrimitivesTest, FileExistsFollowsLinksAndReportsOnlyRealFailures) {
    writeFile(path("file"), "x");
    makeDirs(path("dir"));
    fs::create_symlink(path("file"), path("link"));
    fs::create_symlink(path("missing"), path("dangling"));
    // The relative target is resolved in the link's own directory, so this link points at itself
    // and following it can never end.
    fs::create_symlink("loop", path("loop"));
    struct Case {
        std::string rel;
        bool exists;
        std::string error;
    };
    const Case cases[] = {
        {"file", true, ""},
        {"dir", true, ""},
        {"link", true, ""},
        {"missing", false, ""},
        {"dangling", false, ""},
        {"missing/below", false, ""},
        {"file/below", false, "stat " + path("file/below") + ": not a directory"},
        {"loop", false, "stat " + path("loop") + ": " + ReasonText(ELOOP)},
    };
    for (const Case& c : cases) {
        // A failed result also falls back to false here, so only the second check tells a plain
        // "no" from an error. Cases without an error expect the empty text.
        const Result<bool> r = fileExists(path(c.rel));
        EXPECT_EQ(r.value_or(false), c.exists) << c.rel;
        EXPECT_EQ(r ? "" : r.error().text, c.error) << c.rel;
    }
}

// Missing and empty files both succeed with an empty string, so the result alone does not tell
// them apart. The directory case gets past the stat and fails only at the read, which is why its
// text starts differently from that of the path below a file.
TEST_F(FilePrimitivesTest, ReadOptionalFileTreatsAbsenceAsEmpty) {
    // The explicit length is needed because of the zero byte in the middle: built from the bare
    // literal, the string would stop after "b" and the test would not show that reading goes on
    // past it.
    const std::string bytes = std::string("a\r\nb\0c\n\xef\xbb\xbf", 9);
    writeFile(path("empty"), "");
    writeFile(path("bytes"), bytes);
    makeDirs(path("dir"));
    struct Case {
        std::string rel;
        std::string content;
        std::string error;
    };
    const Case cases[] = {
        {"missing", "", ""},
        {"empty", "", ""},
        {"bytes", bytes, ""},
        {"bytes/below", "", "stat " + path("bytes/below") + ": not a directory"},
        {"dir", "", "read " + path("dir") + ": is a directory"},
    };
    for (const Case& c : cases) {
        const Result<std::string> r = readOptionalFile(path(c.rel));
        EXPECT_EQ(r.value_or(""), c.content) << c.rel;
        EXPECT_EQ(r ? "" : r.error().text, c.error) << c.rel;
    }
}

TEST_F(FilePrimitivesTest, AtomicWriteMakesMissingDirectoriesAndAPrivateFile) {
    // The file must be 0600 under both masks, while new directories follow the mask: 0755 & ~022
    // is 0755 and 0755 & ~077 is 0700. The name takes the mask in decimal, giving home18 and
    // home63, so each round starts without any of its directories.
    for (const mode_t umaskValue : {mode_t{022}, mode_t{077}}) {
        ScopedUmask m(umaskValue);
        const std::string base = path("home" + std::to_string(umaskValue));
        const std::string target = base + "/.codex/sub/config.toml";
        ASSERT_TRUE(atomicWrite(target, "new\n"));
        EXPECT_EQ(readFile(target), "new\n");
        EXPECT_EQ(fileMode(target), 0600u);
        EXPECT_EQ(fileMode(base), 0755u & ~umaskValue);
        EXPECT_EQ(fileMode(base + "/.codex/sub"), 0755u & ~umaskValue);
        EXPECT_EQ(leftovers(base + "/.codex/sub"), std::vector<std::string>{});
    }
}

// A link as the last part of the path is itself replaced by a regular file, and what it pointed to
// is left alone. A link to a directory earlier in the path is followed, so dirlink/file lands in
// dirlink-target and the link stays.
TEST_F(FilePrimitivesTest, AtomicWriteReplacesFilesAndLinksWithANewPrivateFile) {
    writeFile(path("existing"), "old content that is longer\n", 0644);
    writeFile(path("elsewhere"), "link target\n", 0644);
    fs::create_symlink(path("elsewhere"), path("link"));
    fs::create_symlink(path("nowhere/file"), path("dangling"));
    makeDirs(path("dirlink-target"));
    fs::create_directory_symlink(path("dirlink-target"), path("dirlink"));

    for (const std::string rel : {"existing", "link", "dangling", "dirlink/file", "fresh"}) {
        // Adding the name makes the content differ for each target, so a write that landed on the
        // wrong path would show up as a mismatch.
        const std::string data = binaryData(1000) + rel;
        ASSERT_TRUE(atomicWrite(path(rel), data)) << rel;
        EXPECT_EQ(readFile(path(rel)), data) << rel;
        EXPECT_EQ(fileMode(path(rel)), 0600u) << rel;
        // symlink_status looks at the name itself; a check that followed links would also pass if
        // the link were still there and the data had gone through it.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path(rel)))) << rel;
    }
    EXPECT_EQ(readFile(path("elsewhere")), "link target\n");
    EXPECT_FALSE(pathExists(path("nowhere")));
    EXPECT_TRUE(fs::is_symlink(path("dirlink")));
    // The temporary file is made next to its target, so both directories that received files are
    // searched.
    EXPECT_EQ(leftovers(tmp.path()), std::vector<std::string>{});
    EXPECT_EQ(leftovers(path("dirlink-target")), std::vector<std::string>{});
}

// A bare file name has no directory part, so the parent must be taken as the working directory,
// for the temporary file as well as for the target.
TEST_F(FilePrimitivesTest, AtomicWriteIntoTheWorkingDirectory) {
    ScopedCwd cwd(tmp.path());
    ASSERT_TRUE(atomicWrite("config.toml", "x"));
    EXPECT_EQ(readFile(path("config.toml")), "x");
    EXPECT_EQ(leftovers(tmp.path()), std::vector<std::string>{});
}

TEST_F(FilePrimitivesTest, AtomicWriteFailuresLeaveTheTargetAndNoTemporaryFile) {
    // A directory at the target makes the final rename fail.
    makeDirs(path("codex/config.toml/inside"));
    const Status renamed = atomicWrite(path("codex/config.toml"), "new");
    ASSERT_FALSE(renamed);
    // The pattern pins the whole message: the temporary file sits in the target's own directory
    // and has a decimal number of one to ten digits as its suffix.
    const std::regex renameError("rename " + path("codex") + "/\\.codex-qelvix-([0-9]{1,10}) " +
                                 path("codex/config.toml") + ": is a directory");
    std::smatch m;
    EXPECT_TRUE(std::regex_match(renamed.error().text, m, renameError)) << renamed.error().text;
    // The match check above does not stop the test, so the group is read only if there was a
    // match. Ten digits could reach 9999999999, hence the separate check that the number fits in
    // 32 unsigned bits.
    if (!m.empty()) {
        EXPECT_LE(std::stoull(m[1].str()), 4294967295ull);
    }
    EXPECT_TRUE(fs::is_directory(path("codex/config.toml/inside")));
    // Lists every entry rather than just those with the temporary prefix, so a stray file under
    // any other name is caught too.
    EXPECT_EQ(listDir(path("codex")), std::vector<std::string>{"config.toml"});

    // A regular file where a parent directory must be.
    writeFile(path("plain"), "keep");
    // The error names plain, the part that is in the way, and not the deeper plain/sub that was
    // asked for.
    const Status blocked = atomicWrite(path("plain/sub/config.toml"), "new");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().text, "mkdir " + path("plain") + ": not a directory");
    EXPECT_EQ(readFile(path("plain")), "keep");
    EXPECT_EQ(leftovers(tmp.path()), std::vector<std::string>{});
}

TEST_F(FilePrimitivesTest, AStreamedWriteTakesEveryPieceOrNothing) {
    writeFile(path("config.toml"), "old", 0644);
    const std::string piece = binaryData(40000);
    // Pieces written one after another make up the new file.
    const Status written = fsys::replaceFileFrom(path("config.toml"), [&](const fsys::Fd& temp) -> Status {
        for (int i = 0; i < 3; ++i) {
            CODEX_TRY(fsys::writeAll(temp, piece));
        }
        return {};
    });
    ASSERT_TRUE(written) << written.error().text;
    EXPECT_EQ(readFile(path("config.toml")), piece + piece + piece);
    EXPECT_EQ(fileMode(path("config.toml")), 0600u);

    // A source that fails part way leaves the file as it was, and no temporary file.
    const Status failed = fsys::replaceFileFrom(path("config.toml"), [&](const fsys::Fd& temp) -> Status {
        CODEX_TRY(fsys::writeAll(temp, "partial"));
        return Error{"read /saved/copy: input/output error"};
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "read /saved/copy: input/output error");
    EXPECT_EQ(readFile(path("config.toml")), piece + piece + piece);
    EXPECT_EQ(leftovers(tmp.path()), std::vector<std::string>{});
}

// Unlike atomicWrite, copyFile writes into an existing destination instead of replacing it, which
// is why the old mode bits survive and a link at the destination stays a link.
TEST_F(FilePrimitivesTest, CopyFileCopiesEveryByte) {
    // This is 208953 bytes: three full blocks of 64 KiB and a remainder of 12345, so a copy that
    // lost its last short block would be noticed.
    const std::string big = binaryData(3 * 64 * 1024 + 12345);
    writeFile(path("big"), big);
    writeFile(path("empty"), "");
    writeFile(path("short"), "short");
    // Longer than the five bytes copied over it: without truncation, 4995 old bytes would remain
    // after "short".
    writeFile(path("existing"), std::string(5000, 'o'), 0644);
    writeFile(path("target"), "untouched target", 0640);
    fs::create_symlink(path("target"), path("link"));
    struct Case {
        std::string src, dst;
        std::string want;
        mode_t mode;
    };
    const Case cases[] = {
        {"big", "big.bak", big, 0600},
        {"empty", "empty.bak", "", 0600},
        {"short", "existing", "short", 0644},  // an existing file is truncated and keeps its bits
    };
    for (const Case& c : cases) {
        const Status err = copyFile(path(c.src), path(c.dst));
        ASSERT_TRUE(err) << c.dst << ": " << err.error().text;
        EXPECT_EQ(readFile(path(c.dst)), c.want) << c.dst;
        EXPECT_EQ(fileMode(path(c.dst)), c.mode) << c.dst;
    }

    // A link at the destination is followed.
    ASSERT_TRUE(copyFile(path("short"), path("link")));
    EXPECT_TRUE(fs::is_symlink(path("link")));
    EXPECT_EQ(readFile(path("target")), "short");
    EXPECT_EQ(fileMode(path("target")), 0640u);
}

TEST_F(FilePrimitivesTest, CopyFileFailuresNameTheFailingStep) {
    writeFile(path("src"), "data");
    makeDirs(path("dir"));
    struct Case {
        std::string src, dst;
        std::string error;
    };
    // A directory can be opened for reading, so as a source it fails at the read; opening it for
    // writing is refused, so as a destination it fails at the open.
    const Case cases[] = {
        {"missing", "dst1", "open " + path("missing") + ": no such file or directory"},
        {"src", "nodir/dst", "open " + path("nodir/dst") + ": no such file or directory"},
        {"src", "dir", "open " + path("dir") + ": is a directory"},
        {"dir", "dst2", "read " + path("dir") + ": is a directory"},
    };
    for (const Case& c : cases) {
        const Status err = copyFile(path(c.src), path(c.dst));
        EXPECT_EQ(err ? "" : err.error().text, c.error) << c.src << " -> " << c.dst;
    }
    // This holds only because the source is opened first; the other order would leave an empty
    // dst1 behind.
    EXPECT_FALSE(pathExists(path("dst1"))) << "a missing source must leave the destination alone";
    EXPECT_FALSE(pathExists(path("nodir")));
}

TEST_F(FilePrimitivesTest, Sha256OfAFileIsTheDigestOfItsBytes) {
    // The digest itself is checked against the standard's vectors in
    // sha256_test.cpp; here the file's bytes must reach it whole and in order,
    // through one read, several full reads and a short last one.
    const std::pair<std::string, std::string> cases[] = {
        {"empty", ""},
        {"abc", "abc"},
        {"one piece less a byte", std::string(64 * 1024 - 1, 'b')},
        {"pieces and a short one", std::string(1000000, 'a') + "end"},
    };
    for (const auto& [rel, bytes] : cases) {
        writeFile(path(rel), bytes);
        Sha256 inMemory;
        ASSERT_TRUE(inMemory.update(bytes));
        const std::string want = inMemory.finish();
        // Rules out an empty expected digest, which would equal the fallback used below for a
        // failed read. The 64 characters are 32 bytes in hexadecimal.
        ASSERT_EQ(want.size(), 64u);
        const Result<std::string> r = sha256ForFile(path(rel));
        EXPECT_TRUE(r) << rel;
        EXPECT_EQ(r.value_or(""), want) << rel;
    }
}

TEST_F(FilePrimitivesTest, Sha256FailuresGiveNoDigest) {
    makeDirs(path("dir"));
    const std::pair<std::string, std::string> cases[] = {
        {"missing", "open " + path("missing") + ": no such file or directory"},
        {"dir", "read " + path("dir") + ": is a directory"},
    };
    for (const auto& [rel, error] : cases) {
        const Result<std::string> r = sha256ForFile(path(rel));
        EXPECT_FALSE(r) << rel;
        EXPECT_EQ(r ? "" : r.error().text, error) << rel;
    }
}

TEST_F(FilePrimitivesTest, OnlyRegularFilesWithinTheBoundAreReadOrCopied) {
    // Each reader refuses them before a byte is read, and a copy makes no
    // destination; without the refusal the pipe blocks and the device never ends.
    ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
    // The link is followed before the kind of file is judged, yet the message names the path that
    // was asked for, not the device.
    fs::create_symlink("/dev/zero", path("zero"));
    writeFile(path("big"), "", 0600);
    // Extending the file by truncate sets its size to one byte over the bound without writing any
    // data, so the refusal can be tested cheaply.
    ASSERT_EQ(::truncate(path("big").c_str(), fsys::kMaxFileSize + 1), 0);
    const std::pair<std::string, std::string> cases[] = {
        {path("pipe"), "open " + path("pipe") + ": is a named pipe, not a regular file"},
        {path("zero"), "open " + path("zero") + ": is a character device, not a regular file"},
        {path("big"), "read " + path("big") + ": file too large (over 64 MiB)"},
    };
    for (const auto& [src, text] : cases) {
        SCOPED_TRACE(src);
        const auto read = readOptionalFile(src);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().text, text);
        const auto digest = sha256ForFile(src);
        ASSERT_FALSE(digest);
        EXPECT_EQ(digest.error().text, text);
        // All three sources share one destination name, so the check after each copy also proves
        // that the earlier rounds left nothing there.
        const auto copied = copyFile(src, path("copy"));
        ASSERT_FALSE(copied);
        EXPECT_EQ(copied.error().text, text);
        EXPECT_FALSE(pathExists(path("copy")));
    }
    // A directory keeps its own failure, at the read.
    makeDirs(path("dir"));
    const auto dir = readOptionalFile(path("dir"));
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().text, "read " + path("dir") + ": is a directory");
}

// A held directory stands in for its path: once the folder is moved and
// another put in its place, every call on a path below it still reaches the
// folder that was held, and a link below it is not followed on the way.
TEST_F(FilePrimitivesTest, CallsOnAHeldDirectoryReachItWhereverItWasMoved) {
    makeDirs(path("home/codex/backups"));
    writeFile(path("home/codex/config.toml"), "held\n", 0600);
    makeDirs(path("elsewhere"));
    fs::create_symlink(path("elsewhere"), path("home/codex/link"));
    const std::string codex = path("home/codex");
    {
        // The hold lasts as long as this object's scope. The checks after the closing brace depend
        // on it having ended, since they use the same paths to see the new folder.
        const fsys::HeldDirs held;
        ASSERT_TRUE(fsys::holdDirAt(codex));
        // The parent is moved, not the held folder itself, so looking the path up again from the
        // top would find the decoy made next.
        fs::rename(path("home"), path("moved"));
        makeDirs(codex);
        writeFile(codex + "/config.toml", "decoy\n", 0600);

        EXPECT_EQ(readOptionalFile(codex + "/config.toml").value_or("?"), "held\n");
        ASSERT_TRUE(atomicWrite(codex + "/auth.json", "new\n"));
        ASSERT_TRUE(fsys::renamePath(codex + "/config.toml", codex + "/config.old"));
        ASSERT_TRUE(fsys::makeDir(codex + "/backups/one", 0755));
        ASSERT_TRUE(copyFile(codex + "/config.old", codex + "/backups/one/config.toml.bak"));
        // The copy and then its folder are removed so that backups is empty again, which the
        // listing after the block relies on.
        ASSERT_TRUE(fsys::removePath(codex + "/backups/one/config.toml.bak"));
        ASSERT_TRUE(fsys::removePath(codex + "/backups/one"));
        ASSERT_TRUE(fsys::checkCanCreateIn(codex + "/backups"));
        EXPECT_TRUE(static_cast<bool>(fsys::statPath(codex)));
        // Below the held folder, a link on the way is not followed.
        const Status through = atomicWrite(codex + "/link/file", "x");
        ASSERT_FALSE(through);
        EXPECT_EQ(through.error().text.rfind("open " + codex + "/link/", 0), 0u) << through.error().text;
        EXPECT_EQ(listDir(path("elsewhere")), std::vector<std::string>{});
    }
    EXPECT_EQ(readFile(path("moved/codex/auth.json")), "new\n");
    EXPECT_EQ(readFile(path("moved/codex/config.old")), "held\n");
    EXPECT_EQ(listDir(path("moved/codex/backups")), std::vector<std::string>{});
    // The decoy still has its single file with its own bytes, so none of the calls made during the
    // hold reached the new folder.
    EXPECT_EQ(listDir(codex), std::vector<std::string>{"config.toml"});
    EXPECT_EQ(readFile(codex + "/config.toml"), "decoy\n");
    // Once nothing is held, a path is a path again.
    EXPECT_EQ(readOptionalFile(codex + "/config.toml").value_or("?"), "decoy\n");
}

}  // namespace
}  // namespace codex::testing
