// Diagnostic log of the stack: why a stream was reset, a connection closed, a message refused.
// Silent unless the program installs a sink; lines are whole messages without a newline.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace p2p::log {

enum class Level { Debug, Warn };

using Sink = std::function<void(Level, std::string_view)>;

// Installs `sink` (an empty one silences the log); it may be called from any thread, one
// message at a time.
void set_sink(Sink sink);
bool enabled();
void write(Level level, std::string_view message);

template <typename... Args>
void debug(fmt::format_string<Args...> format, Args&&... args) {
    if (enabled()) write(Level::Debug, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void warn(fmt::format_string<Args...> format, Args&&... args) {
    if (enabled()) write(Level::Warn, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace p2p::log
