// Generated config.toml texts for the benchmarks: the shapes a long, hand-kept
// file has, repeated to any length.
#pragma once

#include <cstddef>
#include <string>

namespace codex::bench {

/// A config.toml of exactly `lines` lines, each ending with "\n": a root area
/// (a tenth of the lines: keys, comments, blank lines, old managed root
/// lines) and then tables of a few keys each, with the tool's own table in
/// the middle. Regular enough for line-wise editing, and in provider mode.
std::string generateConfig(size_t lines);

/// The same shape, with as many lines as it takes to reach `bytes` bytes.
std::string generateConfigOfBytes(size_t bytes);

}  // namespace codex::bench
