// The generic JSON message that node roles exchange over request-response, as both request and
// answer. JSON form: {"from":…,"message":…,"timestamp":…,"send_time_ms":…|null}, the conventions
// of json.hpp (send_time_ms may be missing or null on reading).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <tuple>

#include "varnel/json_fields.hpp"

namespace varnel {

struct JsonMessage {
    std::string from;                           // sender's name or identifier
    std::string message;                        // the message text
    std::uint64_t timestamp = 0;                // whole seconds since the Unix epoch
    std::optional<std::uint64_t> send_time_ms;  // whole milliseconds since the Unix epoch

    // A message stamped with the current time: `timestamp` from one clock reading,
    // `send_time_ms` from a second one (`new` in the naming rule of command_protocol.hpp).
    static JsonMessage create(std::string from, std::string message);

    static constexpr auto json_fields() {
        return std::tuple{json::field("from", &JsonMessage::from),
                          json::field("message", &JsonMessage::message),
                          json::field("timestamp", &JsonMessage::timestamp),
                          json::field("send_time_ms", &JsonMessage::send_time_ms)};
    }

    bool operator==(const JsonMessage&) const = default;
};

}  // namespace varnel
