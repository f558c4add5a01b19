#include "varnel/command_protocol.hpp"

#include <fmt/format.h>

#include "varnel/unix_time.hpp"

namespace varnel {
namespace {

constexpr std::array<std::string_view, 3> status_names{"success", "error", "timeout"};

// A response with its header filled in and stamped now; make_success and make_error add the rest.
CommandResponse answer(std::string command, std::string request_id, std::string from,
                       std::string to, ResponseStatus status) {
    CommandResponse response;
    response.command = std::move(command);
    response.request_id = std::move(request_id);
    response.from = std::move(from);
    response.to = std::move(to);
    response.timestamp = unix_seconds_now();
    response.status = status;
    return response;
}

}  // namespace

std::string_view to_string(ResponseStatus status) {
    return status_names[static_cast<std::size_t>(status)];
}

std::span<const std::string_view> json_names(ResponseStatus) {
    return status_names;
}

Command Command::create(std::string command, std::string from, std::optional<std::string> to) {
    Command c;
    c.request_id = fmt::format("req-{}", unix_nanos_now());
    c.command = std::move(command);
    c.from = std::move(from);
    c.to = std::move(to);
    c.timestamp = unix_seconds_now();
    return c;
}

Command& Command::with_param(std::string key, json::Value value) & {
    params.insert_or_assign(std::move(key), std::move(value));
    return *this;
}

Command Command::with_param(std::string key, json::Value value) && {
    params.insert_or_assign(std::move(key), std::move(value));
    return std::move(*this);
}

std::expected<std::string, json::JsonError> Command::to_json() const {
    return json::to_text(*this);
}

std::expected<Command, json::JsonError> Command::from_json(std::string_view text) {
    return json::from_text<Command>(text);
}

CommandResponse CommandResponse::make_success(std::string command, std::string request_id,
                                              std::string from, std::string to, json::Map result) {
    CommandResponse response = answer(std::move(command), std::move(request_id), std::move(from),
                                      std::move(to), ResponseStatus::Success);
    response.result = std::move(result);
    return response;
}

CommandResponse CommandResponse::make_error(std::string command, std::string request_id,
                                            std::string from, std::string to, std::string error) {
    CommandResponse response = answer(std::move(command), std::move(request_id), std::move(from),
                                      std::move(to), ResponseStatus::Error);
    response.error = std::move(error);
    return response;
}

std::expected<std::string, json::JsonError> CommandResponse::to_json() const {
    return json::to_text(*this);
}

std::expected<CommandResponse, json::JsonError> CommandResponse::from_json(std::string_view text) {
    return json::from_text<CommandResponse>(text);
}

}  // namespace varnel
