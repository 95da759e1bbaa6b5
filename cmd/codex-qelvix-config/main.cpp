// Process entry: hands the arguments after the program name to Run and exits
// with its status.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <string>
#include <vector>

#include "internal/codex/cli.hpp"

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

}  // namespace

int main(int argc, char** argv) {
    openMissingStandardStreams();

    // A closed or broken stdout or stderr must never end the process: a
    // wizard killed while printing a failure would skip the restore that
    // follows it. Failed writes are ignored instead. Children get the
    // default disposition back when they are started.
    ::signal(SIGPIPE, SIG_IGN);

    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return codex::Run(args);
}
