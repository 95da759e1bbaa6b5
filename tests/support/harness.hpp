// Test support: temporary homes, file helpers, and running the built binary
// with its own environment, standard input and captured output streams.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace codex::testing {

/// Path of the built codex-qelvix-config.
std::string toolBinary();

/// $TMPDIR (or /tmp when unset or empty) without trailing "/".
std::string tempBase();

/// Failed checks of the running test so far (0 outside a test).
int testFailureCount();

/// Whether a test folder stays on disk when its owner goes away: when the
/// running test failed after `failuresBefore` (the count when the folder was
/// made), or always when CODEX_KEEP_TEST_DIRS=1. A kept folder's path is
/// printed.
bool keepTestDir(const std::string& path, int failuresBefore);

/// Where a TempDir is made: under tempBase(), or in memory (/dev/shm where
/// it can be written, else tempBase()) for the many short runs of a matrix:
/// the tool flushes often, and what those runs check is what the tool sees,
/// not what a disk keeps.
enum class TempPlace { Disk, Memory };

/// A fresh directory, removed with everything in it when the object goes
/// away, unless keepTestDir() keeps it.
class TempDir {
public:
    explicit TempDir(TempPlace place = TempPlace::Disk);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    /// path() joined with `rel`.
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
    int failuresBefore_ = testFailureCount();
};

/// Writes `data` to `path`, making parent directories; `mode` is applied with chmod.
void writeFile(const std::string& path, const std::string& data, mode_t mode = 0644);
/// The whole file; fails the current test when it cannot be read.
std::string readFile(const std::string& path);
/// The file's permission bits (lstat when `followLinks` is false).
mode_t fileMode(const std::string& path);
bool pathExists(const std::string& path);  // lstat: a dangling link exists
void makeDirs(const std::string& path);
/// Every entry below `root`, as "relative-path kind[ size]" lines with the
/// content of regular files, so that two snapshots compare a whole tree.
std::map<std::string, std::string> snapshotTree(const std::string& root);
/// Names of every entry in `dir` (not recursive, dot files included), sorted.
std::vector<std::string> listDir(const std::string& dir);

/// The bytes at a path, following links; nullopt when nothing is there.
std::optional<std::string> readIfPresent(const std::string& path);

/// Every entry below `root` whose name holds ".codex-qelvix-".
std::vector<std::string> tempLeftovers(const std::string& root);

/// Whether `path` is a symbolic link (not followed).
bool isSymlink(const std::string& path);

/// The backup directories below `home`/.codex/backups, sorted.
std::vector<std::string> backupDirs(const std::string& home);

/// Writes an executable shell script at `dir`/`name`.
void writeScript(const std::string& dir, const std::string& name, const std::string& body);

/// What an output stream of the child is connected to.
enum class OutputStream {
    Captured,    // a pipe that the harness reads into RunResult
    Closed,      // the descriptor is not open at all in the child
    BrokenPipe,  // a pipe whose read end is closed before the child starts
    IntoStdout,  // (standard error only) the same pipe as standard output
};

struct RunOptions {
    std::vector<std::string> args;
    /// The child's whole environment; nothing is inherited.
    std::map<std::string, std::string> env;
    /// Piped to standard input, which is then closed (empty: closed at once).
    std::string stdinData;
    std::optional<std::string> cwd;
    OutputStream out = OutputStream::Captured;
    OutputStream err = OutputStream::Captured;
    /// Shell commands run by /bin/sh before the tool is started in its place,
    /// for limits and inherited signal dispositions ("ulimit -f 4; trap '' XFSZ").
    std::string shellSetup;
    /// When set, the child is killed (SIGKILL) once this much time has
    /// passed, and RunResult::timedOut tells so.
    std::optional<std::chrono::milliseconds> timeLimit;
};

struct RunResult {
    int exitCode = -1;  // -1 when the process was ended by a signal
    int termSignal = 0;
    bool timedOut = false;  // killed at RunOptions::timeLimit
    std::string out;
    std::string err;
};

/// Runs `binary` (toolBinary() by default) and waits for it.
RunResult runTool(const RunOptions& options, const std::string& binary = "");

/// An environment for the tool: HOME and CODEX_QELVIX_CONFIG_HOME set to
/// `home`, PATH set to `path` (a folder with a fake pgrep by default), and
/// CODEX_FAULT_PGREP=search for the fault-injection build.
std::map<std::string, std::string> toolEnv(const std::string& home, const std::string& path);

/// A folder holding a fake `pgrep` that exits with `status` and appends its
/// arguments, one call per line, to <folder>/pgrep.log; with status 0 it
/// lists a process named "Codex".
std::string fakePgrepDir(const TempDir& root, int status = 1);

/// Sets (or, with nullopt, unsets) an environment variable of the test
/// process for the life of the object, then puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

/// Sets the test process's file-creation mask for the life of the object.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask);
    ~ScopedUmask();
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t old_;
};

/// Changes the test process's working directory for the life of the object.
class ScopedCwd {
public:
    explicit ScopedCwd(const std::string& dir);
    ~ScopedCwd();
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

private:
    std::string old_;
};

}  // namespace codex::testing
