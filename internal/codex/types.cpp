/*
 * Builds the desired configuration with the build's relay endpoint and formats calendar times as
 * text.
 */
#include "internal/codex/types.hpp"

#include <cstdio>

namespace codex {

DesiredConfig BuildDesiredConfig(ConfigMode mode, const std::string& key) {
    return DesiredConfig{mode, std::string(TargetBaseURL), key};
}

std::string TimestampString(const std::tm& t) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02d000000000", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}

// Appends Z without converting, so t must already be in UTC. A tm_year of 125 and tm_mon of 0 give
// 2025-01.
std::string RFC3339UTC(const std::tm& t) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}

}  // namespace codex
