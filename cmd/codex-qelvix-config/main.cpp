// Process entry: hands the arguments after the program name to Run and exits
// with its status.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "internal/codex/cli.hpp"
#include "internal/codex/console.hpp"
#include "internal/codex/platform.hpp"

namespace {

// A standard stream the tool was started without is opened on the null
// device, so that no file the tool opens later can take its number and
// receive console output.
void openMissingStandardStreams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (opened >= 0 && opened != fd) ::close(opened);
        }
    }
}

// The last resort for an exception that no operation turned into an error:
// one line on standard error and exit status 1, never an abort. The line is
// a fixed text, since memory may be short when it is needed.
int runGuarded(int argc, char** argv) {
    std::string_view line = "运行失败: unexpected error";
    try {
        std::vector<std::string> args;
        for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
        return codex::Run(args);
    } catch (const std::bad_alloc&) {
        line = "运行失败: cannot allocate memory";
    } catch (...) {
    }
    codex::errLine(line);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    openMissingStandardStreams();
    // The key typed in may be in memory at any moment of a run.
    (void)codex::KeepCoreFilesOut();

    // A closed or broken stdout or stderr must never end the process: a
    // wizard killed while printing a failure would skip the restore that
    // follows it. Failed writes are ignored instead. Children get the
    // default disposition back when they are started.
    ::signal(SIGPIPE, SIG_IGN);
    // Likewise a file-size limit: the write that passes it fails with "file
    // too large" and the wizard restores its backup, where SIGXFSZ would end
    // the process between the two replacements.
    ::signal(SIGXFSZ, SIG_IGN);

    return runGuarded(argc, argv);
}
