/*
 * Runs a built binary as a child process and supplies the files, fake commands and process
 * settings that tests need around it. A test can fill a TempDir, take an environment from toolEnv
 * and pass both on to runTool, which returns the exit status and the captured output. Environment,
 * umask and working directory belong to the whole test process; the Scoped classes put them back
 * when destroyed, so nested ones must end in reverse order.
 */
#include "support/harness.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace codex::testing {

std::string toolBinary() { return CODEX_BINARY; }

namespace {
// Writing a child's standard input after it has exited must fail with EPIPE
// here, not end the test binary.
const bool kIgnoreSigpipe = [] {
    ::signal(SIGPIPE, SIG_IGN);
    // The value is not used; initializing it sets the disposition for the whole test process.
    return true;
}();
}  // namespace

std::string tempBase() {
    const char* env = std::getenv("TMPDIR");
    std::string base = env != nullptr && *env != '\0' ? env : "/tmp";
    // macOS gives TMPDIR with a trailing "/"; the tool prints every path
    // cleaned, so the tests' own paths must not hold "//" either.
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return base;
}

// mkdtemp replaces the six X in place, so it gets a writable copy that ends in a null byte. Memory
// falls back to tempBase() when /dev/shm is missing or not writable.
TempDir::TempDir(TempPlace place) {
    std::string base = tempBase();
    if (place == TempPlace::Memory && ::access("/dev/shm", W_OK) == 0) base = "/dev/shm";
    std::string tmpl = base + "/codex-test-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

int testFailureCount() {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    if (test == nullptr) return 0;
    const ::testing::TestResult* result = test->result();
    int failures = 0;
    for (int i = 0; i < result->total_part_count(); ++i) {
        if (result->GetTestPartResult(i).failed()) ++failures;
    }
    return failures;
}

bool keepTestDir(const std::string& path, int failuresBefore) {
    const char* keep = std::getenv("CODEX_KEEP_TEST_DIRS");
    // A changed count means that a check failed since the folder was made: 1 before and 2 now
    // keeps it, 1 and 1 lets it go unless the variable is "1".
    if ((keep == nullptr || std::string(keep) != "1") && testFailureCount() == failuresBefore) return false;
    std::cerr << "kept test folder " << path << "\n";
    return true;
}

TempDir::~TempDir() {
    if (keepTestDir(path_, failuresBefore_)) return;
    std::error_code ec;
    // Make everything removable first: tests may leave read-only folders.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // The mode is changed before increment() goes down into the folder, which a closed folder
        // would not allow. Links are left out because chmod follows them and could change a target
        // outside path_.
        if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
    }
    std::filesystem::remove_all(path_, ec);
}

void makeDirs(const std::string& path) { std::filesystem::create_directories(path); }

void writeFile(const std::string& path, const std::string& data, mode_t mode) {
    const auto parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
    // Closing first flushes the buffer, so the check below also sees a late write error.
    // ASSERT_TRUE leaves only this function: the caller goes on, with the failure recorded and the
    // chmod skipped.
    f.close();
    ASSERT_TRUE(f) << "cannot write " << path;
    ::chmod(path.c_str(), mode);
}

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        ADD_FAILURE() << "cannot read " << path;
        return {};
    }
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

mode_t fileMode(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        ADD_FAILURE() << "cannot stat " << path;
        return 0;
    }
    return st.st_mode & 07777;
}

bool pathExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::map<std::string, std::string> snapshotTree(const std::string& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const std::string rel = std::filesystem::relative(it->path(), root).string();
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        std::ostringstream desc;
        // A file with mode 0644 holding "abc" becomes "644 file abc", and a folder with mode 0755
        // becomes "755 dir". A link is described by its target text, not by what it leads to.
        desc << std::oct << (st.st_mode & 07777) << ' ';
        if (S_ISLNK(st.st_mode)) {
            desc << "link " << std::filesystem::read_symlink(it->path()).string();
        } else if (S_ISDIR(st.st_mode)) {
            desc << "dir";
        } else {
            desc << "file " << readFile(it->path().string());
        }
        out[rel] = desc.str();
    }
    return out;
}

std::optional<std::string> readIfPresent(const std::string& path) {
    struct stat st {};
    // stat follows links, so a dangling link counts as nothing there, although pathExists() is
    // true for it.
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool isSymlink(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::vector<std::string> tempLeftovers(const std::string& root) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->path().filename().string().find(".codex-qelvix-") != std::string::npos) {
            found.push_back(it->path().string());
        }
    }
    return found;
}

std::vector<std::string> backupDirs(const std::string& home) {
    std::vector<std::string> dirs;
    std::error_code ec;
    // Without a backups folder ec is set and the loop has no rounds, so the result is empty. The
    // sort below is needed because the iteration order is not specified.
    for (const auto& e : std::filesystem::directory_iterator(home + "/.codex/backups", ec)) {
        if (e.is_directory()) dirs.push_back(e.path().string());
    }
    std::sort(dirs.begin(), dirs.end());
    return dirs;
}

std::vector<std::string> listDir(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

void writeScript(const std::string& dir, const std::string& name, const std::string& body) {
    writeFile(dir + "/" + name, "#!/bin/sh\n" + body, 0755);
}

std::map<std::string, std::string> toolEnv(const std::string& home, const std::string& path) {
    // The fault-injection build then takes pgrep from PATH on a Mac too; the
    // shipped tool ignores the variable.
    return {{"HOME", home},
            {"CODEX_QELVIX_CONFIG_HOME", home},
            {"PATH", path},
            {"LC_ALL", "C"},
            {"CODEX_FAULT_PGREP", "search"}};
}

// The script uses only commands that /bin/sh has built in, so it works even when PATH holds
// nothing but this folder. Called with -l and Codex, it appends "-l|Codex|" and a line feed to the
// log.
std::string fakePgrepDir(const TempDir& root, int status) {
    const std::string dir = root / "fakebin";
    makeDirs(dir);
    // Found running, it lists the app as it shipped first, as pgrep -l does.
    writeScript(dir, "pgrep",
                "printf '%s|' \"$@\" >> \"" + dir + "/pgrep.log\"\necho >> \"" + dir + "/pgrep.log\"\n" +
                    (status == 0 ? "echo '4242 Codex'\n" : "") + "exit " + std::to_string(status) + "\n");
    return dir;
}

namespace {

// The child's end of one output stream, or -1 when the stream is closed in
// the child; `readEnd` is the harness's end, or -1 when nothing is captured.
struct ChildStream {
    int writeEnd = -1;
    int readEnd = -1;
};

ChildStream openChildStream(OutputStream kind) {
    ChildStream s;
    if (kind == OutputStream::Closed || kind == OutputStream::IntoStdout) return s;
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    s.writeEnd = fds[1];
    if (kind == OutputStream::BrokenPipe) {
        ::close(fds[0]);  // every write of the child now fails with EPIPE
    } else {
        s.readEnd = fds[0];
    }
    return s;
}

}  // namespace

RunResult runTool(const RunOptions& options, const std::string& binary) {
    const std::string program = binary.empty() ? toolBinary() : binary;
    int inPipe[2];
    if (::pipe(inPipe) != 0) throw std::runtime_error("pipe");
    const ChildStream outStream = openChildStream(options.out);
    const ChildStream errStream = openChildStream(options.err);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    int childFd = 1;
    for (const ChildStream* s : {&outStream, &errStream}) {
        if (s->writeEnd >= 0) {
            posix_spawn_file_actions_adddup2(&actions, s->writeEnd, childFd);
        } else {
            posix_spawn_file_actions_addclose(&actions, childFd);
        }
        ++childFd;
    }
    // File actions run in the order they were added, so descriptor 1 is already in its final place
    // here and 2 becomes a copy of it.
    if (options.err == OutputStream::IntoStdout) posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // The child must not keep the originals: with its own copy of inPipe[1] open, it would never
    // see end of file on its standard input.
    for (int fd :
         {inPipe[0], inPipe[1], outStream.writeEnd, outStream.readEnd, errStream.writeEnd, errStream.readEnd}) {
        if (fd >= 0) posix_spawn_file_actions_addclose(&actions, fd);
    }
    // The test's working directory and the shell set-up only apply to the child.
    std::vector<std::string> argStrings;
    if (options.cwd || !options.shellSetup.empty()) {
        std::string script = options.shellSetup + "\n";
        script += options.cwd ? "cd \"$1\" || exit 127\n" : "";
        script += "shift\nexec \"$@\"";
        // After -c and the script, "sh" is $0, the folder $1 and the program $2. The empty string
        // holds the place of $1 when no folder is set, so the shift drops the same slot in both
        // cases and "$@" is the program with its arguments. exec keeps the process id, so the
        // later kill and waitpid reach the tool itself.
        argStrings = {"/bin/sh", "-c", script, "sh", options.cwd.value_or(""), program};
    } else {
        argStrings = {program};
    }
    for (const auto& a : options.args) argStrings.push_back(a);
    // The pointers lead into argStrings, which must not change from here until the spawn; envp
    // depends on envStrings in the same way.
    std::vector<char*> argv;
    for (auto& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : options.env) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    // The tool starts as it would from a shell: default signal dispositions,
    // whatever this test process ignores.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, so without this the tool would inherit the
    // SIG_IGN that kIgnoreSigpipe set.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(inPipe[0]);
    // While the test process held a write end, read() would not report end of file and the loop
    // below would not finish.
    for (int fd : {outStream.writeEnd, errStream.writeEnd}) {
        if (fd >= 0) ::close(fd);
    }
    if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));

    RunResult result;
    size_t written = 0;
    int inFd = inPipe[1];
    // Empty input closes the pipe at once, which the child sees as end of file. Otherwise
    // non-blocking writes keep a large input from stalling here while the child waits for its full
    // output pipe to be read.
    if (options.stdinData.empty()) {
        ::close(inFd);
        inFd = -1;
    } else {
        ::fcntl(inFd, F_SETFL, O_NONBLOCK);
    }
    int outFd = outStream.readEnd, errFd = errStream.readEnd;
    char buf[65536];
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + options.timeLimit.value_or(std::chrono::milliseconds(0));
    while (outFd >= 0 || errFd >= 0 || inFd >= 0) {
        std::vector<pollfd> fds;
        if (outFd >= 0) fds.push_back({outFd, POLLIN, 0});
        if (errFd >= 0) fds.push_back({errFd, POLLIN, 0});
        if (inFd >= 0) fds.push_back({inFd, POLLOUT, 0});
        int wait = -1;
        // Once the limit has passed and the child is killed, wait stays -1 and the loop only
        // drains what is left in the pipes. Less than a millisecond left rounds down to 0 and
        // counts as passed.
        if (options.timeLimit && !result.timedOut) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                result.timedOut = true;
                ::kill(pid, SIGKILL);
                if (inFd >= 0) ::close(inFd);
                inFd = -1;
                continue;
            }
            wait = static_cast<int>(left);
        }
        if (::poll(fds.data(), fds.size(), wait) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (const auto& p : fds) {
            if (p.revents == 0) continue;
            if (p.fd == inFd) {
                const ssize_t n = ::write(inFd, options.stdinData.data() + written, options.stdinData.size() - written);
                if (n > 0) written += static_cast<size_t>(n);
                // A full pipe (EAGAIN) is tried again in a later round; other errors, such as
                // EPIPE from a child that has exited, drop the rest of the input by marking it
                // written.
                if (n < 0 && errno != EAGAIN) written = options.stdinData.size();
                if (written == options.stdinData.size()) {
                    ::close(inFd);
                    inFd = -1;
                }
                continue;
            }
            const ssize_t n = ::read(p.fd, buf, sizeof buf);
            std::string& sink = p.fd == outFd ? result.out : result.err;
            if (n > 0) {
                sink.append(buf, static_cast<size_t>(n));
            } else {
                ::close(p.fd);
                (p.fd == outFd ? outFd : errFd) = -1;
            }
        }
    }
    if (inFd >= 0) ::close(inFd);
    int status = 0;
    // Waiting comes after the streams are drained, since a child blocked on a full pipe would not
    // exit. A child ended by a signal leaves exitCode at -1 and sets termSignal.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.termSignal = WTERMSIG(status);
    }
    return result;
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    // The old value is copied before setenv or unsetenv can invalidate the pointer. A variable
    // that was unset leaves old_ empty, and the destructor then unsets it again.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
        ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (old_) {
        ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

ScopedUmask::ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
ScopedUmask::~ScopedUmask() { ::umask(old_); }

// The old folder is read before the body changes it. If dir cannot be entered, the constructor
// throws and the working directory stays as it was.
ScopedCwd::ScopedCwd(const std::string& dir) : old_(std::filesystem::current_path().string()) {
    std::filesystem::current_path(dir);
}
ScopedCwd::~ScopedCwd() {
    // The error code keeps a vanished old folder from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
}

}  // namespace codex::testing
