// The file layer's parts that only the fault-injection build and the file
// layer's own tests reach: the system's table and its replacement, and the
// steps of a flush.
#pragma once

#include <functional>
#include <vector>

#include "internal/codex/types.hpp"

namespace codex::fsys {

// From fsys.hpp.
struct Calls;
struct HostPolicies;
enum class FlushCall;
enum class Flush;

/// The system's own calls.
const Calls& systemCalls();

/// The policies of the system the tool was built for.
const HostPolicies& systemHostPolicies();

/// Puts `table` and `policies` in place of those in use, for every call from
/// then on. Only the fault-injection build does this, before main runs.
void installCalls(const Calls& table, const HostPolicies& policies);

/// The calls that carry out a flush of `kind` on `host`, in the order they
/// are tried: each one after the first only when the file system does not
/// support the one before.
std::vector<FlushCall> flushCalls(HostKind host, Flush kind);

/// Whether a flush call's errno value says that the file system does not
/// support that call (network shares, some FUSE and removable volumes),
/// rather than that it failed.
bool flushUnsupported(int code);

/// Carries out a flush of `kind` on `host` through `call`, which makes one
/// call and returns 0 or its errno value. A call interrupted by a signal is
/// made again; a call that the file system does not support hands over to
/// the next in line, and when it supports none the flush is skipped. Any
/// other failure ends the flush with its errno value, which no later call
/// can hide. Returns 0 or that errno value.
int runFlush(HostKind host, Flush kind, const std::function<int(FlushCall)>& call);

}  // namespace codex::fsys
