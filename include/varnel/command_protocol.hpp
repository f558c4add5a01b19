// The command protocol's messages: a `Command` asks a node for work or information, a
// `CommandResponse` answers it with the same `request_id`.
//
// JSON text (see json.hpp for the shared conventions): one compact object with the keys in field
// order, `to` / `result` / `error` written as null when absent, `status` as "success", "error" or
// "timeout". Reading requires every non-optional field, rejects a repeated field, a wrong type and
// trailing text, skips unknown keys, and accepts the array form (6 values for a Command, 8 for a
// CommandResponse). The order of keys inside `params` and `result` is not part of the format.
//
// Names: where a factory would share a field's name it is prefixed with make_
// (`CommandResponse::make_error`, and `make_success` beside it); `new` is `create`.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "varnel/json.hpp"

namespace varnel {

// The command names the library knows; names compare exactly (case-sensitive, whole text).
namespace commands {
inline constexpr std::string_view get_capabilities = "GET_CAPABILITIES";
inline constexpr std::string_view load_shard = "LOAD_SHARD";
inline constexpr std::string_view execute_task = "EXECUTE_TASK";
inline constexpr std::string_view get_reputation = "GET_REPUTATION";
inline constexpr std::string_view update_reputation = "UPDATE_REPUTATION";
inline constexpr std::string_view find_nodes = "FIND_NODES";
inline constexpr std::string_view list_files = "LIST_FILES";
inline constexpr std::string_view get_file_metadata = "GET_FILE_METADATA";
inline constexpr std::string_view request_piece = "REQUEST_PIECE";
}  // namespace commands

enum class ResponseStatus { Success, Error, Timeout };

// "success", "error", "timeout".
std::string_view to_string(ResponseStatus status);
std::span<const std::string_view> json_names(ResponseStatus);

struct Command {
    std::string command;
    std::string request_id;
    std::string from;
    std::optional<std::string> to;  // absent when not addressed to one node
    std::uint64_t timestamp = 0;    // whole seconds since the Unix epoch
    json::Map params;

    // A command with request_id "req-{nanoseconds since the epoch}", the current timestamp and
    // no parameters.
    static Command create(std::string command, std::string from, std::optional<std::string> to);

    // Stores `value` under `key` in params, replacing an earlier value; returns the command so
    // that calls chain.
    Command& with_param(std::string key, json::Value value) &;
    Command with_param(std::string key, json::Value value) &&;

    std::expected<std::string, json::JsonError> to_json() const;
    static std::expected<Command, json::JsonError> from_json(std::string_view text);

    static constexpr auto json_fields() {
        return std::tuple{json::field("command", &Command::command),
                          json::field("request_id", &Command::request_id),
                          json::field("from", &Command::from),
                          json::field("to", &Command::to),
                          json::field("timestamp", &Command::timestamp),
                          json::field("params", &Command::params)};
    }

    bool operator==(const Command&) const = default;
};

struct CommandResponse {
    std::string command;
    std::string request_id;
    std::string from;
    std::string to;
    std::uint64_t timestamp = 0;  // whole seconds since the Unix epoch
    ResponseStatus status = ResponseStatus::Success;
    std::optional<json::Map> result;   // present on success
    std::optional<std::string> error;  // present on error

    // Status "success" with `result`, no error, the current timestamp.
    static CommandResponse make_success(std::string command, std::string request_id,
                                        std::string from, std::string to, json::Map result);
    // Status "error" with `error`, no result, the current timestamp. There is no factory for
    // "timeout": such a response is read from text or built field by field.
    static CommandResponse make_error(std::string command, std::string request_id, std::string from,
                                      std::string to, std::string error);

    std::expected<std::string, json::JsonError> to_json() const;
    static std::expected<CommandResponse, json::JsonError> from_json(std::string_view text);

    static constexpr auto json_fields() {
        return std::tuple{json::field("command", &CommandResponse::command),
                          json::field("request_id", &CommandResponse::request_id),
                          json::field("from", &CommandResponse::from),
                          json::field("to", &CommandResponse::to),
                          json::field("timestamp", &CommandResponse::timestamp),
                          json::field("status", &CommandResponse::status),
                          json::field("result", &CommandResponse::result),
                          json::field("error", &CommandResponse::error)};
    }

    bool operator==(const CommandResponse&) const = default;
};

}  // namespace varnel
