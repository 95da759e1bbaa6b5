// The test build's fault injection; see fault_injection.hpp. Only the
// codex-qelvix-config-faults binary is built with this file.
#include "internal/codex/fault_injection.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace codex::fault {

namespace {

// Indexed by the value of Op, so the order must follow the enum: parseRule turns a position into a
// bit, and hit looks up the name to log.
constexpr std::string_view kOpNames[] = {"open",  "stat",      "mkdir",        "read",   "write",  "close",
                                         "fsync", "fullfsync", "barrierfsync", "rename", "remove", "chmod"};

struct Rule {
    unsigned ops = 0;  // bit per Op
    long k = 0;
    int code = 0;  // errno, or 0 for kill
    // Matching calls so far. It keeps rising past k, so a rule fires once.
    long seen = 0;
};

struct Plan {
    std::vector<Rule> rules;
    int logFd = -1;
    long calls = 0;
};

// The log is written with raw calls, outside the counted seam; a failed
// write is of no concern to the tool.
void logLine(const Plan& plan, const std::string& line) {
    if (plan.logFd < 0) return;
    std::string_view rest(line);
    while (!rest.empty()) {
        const ssize_t n = ::write(plan.logFd, rest.data(), rest.size());
        if (n <= 0) return;
        rest.remove_prefix(static_cast<size_t>(n));
    }
}

// Gives 0 for kill, a positive errno for a failure, and -1 for anything else. A written "0" also
// gives -1, so it cannot pass for kill.
int parseAction(std::string_view text) {
    if (text == "kill") return 0;
    static constexpr std::pair<std::string_view, int> kNames[] = {
        {"EIO", EIO},         {"ENOSPC", ENOSPC},         {"EACCES", EACCES}, {"EINVAL", EINVAL},
        {"ENOTSUP", ENOTSUP}, {"EOPNOTSUPP", EOPNOTSUPP}, {"ENOTTY", ENOTTY},
    };
    for (const auto& [name, code] : kNames) {
        if (text == name) return code;
    }
    const int code = std::atoi(std::string(text).c_str());
    return code > 0 ? code : -1;
}

bool parseRule(std::string_view text, Rule& rule) {
    const size_t c1 = text.find(':');
    // With no first colon, c1 + 1 would wrap to 0 and search from the start. Handing npos on lets
    // the next test cover either missing colon.
    const size_t c2 = c1 == std::string_view::npos ? c1 : text.find(':', c1 + 1);
    if (c2 == std::string_view::npos) return false;
    std::string_view ops = text.substr(0, c1);
    if (ops == "all") {
        rule.ops = ~0u;
    } else {
        while (!ops.empty()) {
            const size_t comma = ops.find(',');
            const std::string_view name = ops.substr(0, comma);
            bool known = false;
            for (size_t i = 0; i < std::size(kOpNames); ++i) {
                if (kOpNames[i] == name) {
                    // "write,close" sets bits 4 and 5, so ops becomes 16 + 32 = 48.
                    rule.ops |= 1u << i;
                    known = true;
                }
            }
            if (!known) return false;
            ops = comma == std::string_view::npos ? std::string_view() : ops.substr(comma + 1);
        }
    }
    rule.k = std::atol(std::string(text.substr(c1 + 1, c2 - c1 - 1)).c_str());
    rule.code = parseAction(text.substr(c2 + 1));
    // Calls count from 1, and atol gives 0 for text without a number, so such a rule is refused
    // here.
    return rule.k > 0 && rule.code >= 0;
}

Plan load() {
    Plan plan;
    if (const char* log = std::getenv("CODEX_FAULT_LOG"); log != nullptr && *log != '\0') {
        // Appending keeps the lines of earlier runs, and close-on-exec keeps the descriptor from
        // programs started later. A failed open leaves -1, and the run goes on without a log.
        plan.logFd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    const char* env = std::getenv("CODEX_FAULT");
    std::string_view text(env != nullptr ? env : "");
    while (!text.empty()) {
        const size_t semi = text.find(';');
        Rule rule;
        if (!parseRule(text.substr(0, semi), rule)) {
            // A test that asks for something this build cannot do must not
            // pass by running without faults.
            const std::string msg = "CODEX_FAULT: bad rule '" + std::string(text.substr(0, semi)) + "'\n";
            (void)!::write(2, msg.data(), msg.size());
            std::_Exit(99);
        }
        plan.rules.push_back(rule);
        // A single semicolon after the last rule leaves empty text and ends the loop, while an
        // empty rule between two semicolons is refused.
        text = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
    }
    return plan;
}

}  // namespace

bool simulatedApple() {
    // Evaluated on the first call and kept, so later changes to the environment have no effect.
    static const bool apple = [] {
        const char* env = std::getenv("CODEX_FAULT_HOST");
        const std::string_view host(env != nullptr ? env : "");
        if (host.empty() || host == "apple") return host == "apple";
        // As with a bad rule: the test must not pass with the wrong flushes.
        const std::string msg = "CODEX_FAULT_HOST: unknown host '" + std::string(host) + "'\n";
        (void)!::write(2, msg.data(), msg.size());
        std::_Exit(99);
    }();
    return apple;
}

bool pgrepFromSearchPath() {
    static const bool search = [] {
        const char* env = std::getenv("CODEX_FAULT_PGREP");
        const std::string_view where(env != nullptr ? env : "");
        // Unset and empty both mean false; a value other than "search" ends the process.
        if (where.empty() || where == "search") return where == "search";
        const std::string msg = "CODEX_FAULT_PGREP: unknown value '" + std::string(where) + "'\n";
        (void)!::write(2, msg.data(), msg.size());
        std::_Exit(99);
    }();
    return search;
}

bool hit(Op op, const std::string& path) {
    // Static because the counters in the plan and its rules must last from call to call.
    static Plan plan = load();
    const int saved = errno;
    const auto index = static_cast<unsigned>(op);
    std::string line = std::to_string(++plan.calls) + " " + std::string(kOpNames[index]) + " " + path;
    int fail = 0;
    bool kill = false;
    for (Rule& rule : plan.rules) {
        // The order of the two tests matters: seen rises only for a matching operation. With
        // "write:2:EIO" the first write passes (1), the second fails (2) and the third passes (3).
        if ((rule.ops & (1u << index)) == 0 || ++rule.seen != rule.k) continue;
        if (rule.code == 0) {
            kill = true;
        } else if (fail == 0) {
            // When several rules fire on one call, the first errno in plan order wins, but a kill
            // outranks it wherever it stands.
            fail = rule.code;
        }
    }
    if (kill) {
        // Logged before the signal, since SIGKILL cannot be caught and nothing after it would run.
        logLine(plan, line + " KILL\n");
        ::raise(SIGKILL);
    }
    if (fail != 0) {
        logLine(plan, line + " FAIL " + std::to_string(fail) + "\n");
        // Set after logging, whose own write may change errno.
        errno = fail;
        return true;
    }
    logLine(plan, line + "\n");
    errno = saved;
    return false;
}

}  // namespace codex::fault
