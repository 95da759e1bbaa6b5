// Process entry: hands the arguments after the program name to Run and exits
// with its status.
#include <signal.h>

#include <string>
#include <vector>

#include "internal/codex/cli.hpp"

int main(int argc, char** argv) {
    // A closed or broken stdout or stderr must never end the process: a
    // wizard killed while printing a failure would skip the restore that
    // follows it. Failed writes are ignored instead. Children get the
    // default disposition back when they are started.
    ::signal(SIGPIPE, SIG_IGN);

    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return codex::Run(args);
}
