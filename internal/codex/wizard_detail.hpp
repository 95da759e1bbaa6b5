// The wizard's parts that its own tests reach: the countdown before a
// console window closes.
#pragma once

#include <functional>
#include <string_view>

namespace codex {

/// Counts down `seconds` before a console window closes, calling
/// `sleepOneSecond` between the lines; only on "windows".
void waitBeforeClose(std::string_view platform, int seconds, const std::function<void()>& sleepOneSecond);

}  // namespace codex
