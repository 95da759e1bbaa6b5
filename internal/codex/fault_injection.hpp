// Fault injection for the test build "codex-qelvix-config-faults" only.
//
// Every POSIX call of the file-system seam asks `injected` first. In the
// shipped tool CODEX_FAULT_INJECTION is not defined and the answer is a
// constant false that the compiler removes. In the test build the answer
// comes from the environment, read once:
//
//   CODEX_FAULT="RULE[;RULE...]"  RULE = OPS:K:ACTION
//     OPS     "all", or a comma list of open, stat, mkdir, read, write, close,
//             fsync, fullfsync, barrierfsync, rename, remove (unlink and
//             rmdir), chmod
//     K       the K-th call (from 1) among the calls that match OPS
//     ACTION  EIO, ENOSPC, EACCES, EINVAL, ENOTSUP, EOPNOTSUPP, ENOTTY (or any
//             errno number): that call fails
//             with it; "kill": the process raises SIGKILL at that call
//   CODEX_FAULT_LOG=path  appends "N op path" for every call of the seam
//             (N counts all calls) and " FAIL errno" or " KILL" after the
//             one that was hit.
//   CODEX_FAULT_HOST=apple  flushes as on Apple's systems (fullfsync and
//             barrierfsync, with their fallbacks), so that their order and
//             their answers to failures can be seen on any system; where the
//             two fcntl calls do not exist, fsync stands in for them.
//   CODEX_FAULT_PGREP=search  the process check takes pgrep from PATH, as
//             on systems other than Apple's, so that a test can put its own
//             first also on a Mac (where the shipped tool runs /usr/bin/pgrep).
//
// Each RULE counts its own matches; every call is counted, whether or not an
// earlier one failed. The search for pgrep along PATH (platform.cpp) is not a
// file operation of the tool's own and stays outside the seam; the children
// it starts are other programs and are never affected.
#pragma once

#include <string>

namespace codex::fault {

enum class Op { Open, Stat, Mkdir, Read, Write, Close, Fsync, FullFsync, BarrierFsync, Rename, Remove, Chmod };

#ifdef CODEX_FAULT_INJECTION
/// Counts the call; true (with errno set) when this call is to fail. Does not
/// return when this call is to be killed.
bool hit(Op op, const std::string& path);
inline bool injected(Op op, const std::string& path) { return hit(op, path); }
/// Whether CODEX_FAULT_HOST asks for Apple's flushes.
bool simulatedApple();
/// Whether CODEX_FAULT_PGREP asks for pgrep from PATH.
bool pgrepFromSearchPath();
#else
inline bool injected(Op, const std::string&) { return false; }
inline bool simulatedApple() { return false; }
inline bool pgrepFromSearchPath() { return false; }
#endif

}  // namespace codex::fault
