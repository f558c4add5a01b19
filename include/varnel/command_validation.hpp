// Checks of an incoming `Command` before a node acts on it: the common fields are filled in and
// the timestamp lies from 300 seconds before to 60 seconds after the validator's clock (both ends
// included); the parameters of "LOAD_SHARD" and "EXECUTE_TASK" have the right JSON kind and range.
// Each validator returns the first failed check, in a fixed order, and changes nothing.
//
// Each validator also takes `now` (whole seconds since the Unix epoch) instead of reading the
// system clock, so that callers and tests can fix the time.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "varnel/command_protocol.hpp"

namespace varnel {

struct ValidationError {
    enum class Kind { MissingField, InvalidType, InvalidRange, InvalidValue, MalformedInput };

    Kind kind = Kind::MalformedInput;
    std::string field;   // empty for MalformedInput
    std::string detail;  // the expected type name (InvalidType) or the message

    static ValidationError missing_field(std::string field);
    // `expected`: "u64" (a non-negative JSON integer), "f64" (any JSON number) or "string".
    static ValidationError invalid_type(std::string field, std::string expected);
    static ValidationError invalid_range(std::string field, std::string message);
    static ValidationError invalid_value(std::string field, std::string message);
    static ValidationError malformed_input(std::string message);

    // The message shown to the sender or the operator, e.g. "Missing required field: from".
    std::string to_string() const;

    bool operator==(const ValidationError&) const = default;
};

using ValidationResult = std::expected<void, ValidationError>;

// Farthest a timestamp may lie ahead of, or behind, the validator's clock.
inline constexpr std::uint64_t max_timestamp_ahead_seconds = 60;
inline constexpr std::uint64_t max_timestamp_behind_seconds = 300;

// The checks common to all commands: command, request_id and from not empty; the timestamp window.
ValidationResult validate_command_structure(const Command& command);
ValidationResult validate_command_structure(const Command& command, std::uint64_t now);

// Common checks and the name "GET_CAPABILITIES"; parameters are not looked at.
ValidationResult validate_get_capabilities(const Command& command);
ValidationResult validate_get_capabilities(const Command& command, std::uint64_t now);

// Common checks, the name "LOAD_SHARD", and `shard_id`: an unsigned integer of at most 1000.
ValidationResult validate_load_shard(const Command& command);
ValidationResult validate_load_shard(const Command& command, std::uint64_t now);

// Common checks, the name "EXECUTE_TASK", `task_type`, and the kinds and ranges of input_data,
// max_tokens, temperature, shard_id, layer_start and layer_end when present.
ValidationResult validate_execute_task(const Command& command);
ValidationResult validate_execute_task(const Command& command, std::uint64_t now);

// The validator for the command's name; other names get the common checks only.
ValidationResult validate_command(const Command& command);
ValidationResult validate_command(const Command& command, std::uint64_t now);

}  // namespace varnel
