#include "varnel/command_validation.hpp"

#include <fmt/format.h>

#include "varnel/unix_time.hpp"

namespace varnel {

ValidationError ValidationError::missing_field(std::string field) {
    return {Kind::MissingField, std::move(field), {}};
}
ValidationError ValidationError::invalid_type(std::string field, std::string expected) {
    return {Kind::InvalidType, std::move(field), std::move(expected)};
}
ValidationError ValidationError::invalid_range(std::string field, std::string message) {
    return {Kind::InvalidRange, std::move(field), std::move(message)};
}
ValidationError ValidationError::invalid_value(std::string field, std::string message) {
    return {Kind::InvalidValue, std::move(field), std::move(message)};
}
ValidationError ValidationError::malformed_input(std::string message) {
    return {Kind::MalformedInput, {}, std::move(message)};
}

std::string ValidationError::to_string() const {
    switch (kind) {
        case Kind::MissingField:
            return fmt::format("Missing required field: {}", field);
        case Kind::InvalidType:
            return fmt::format("Invalid type for field '{}': expected {}", field, detail);
        case Kind::InvalidRange:
            return fmt::format("Invalid range for field '{}': {}", field, detail);
        case Kind::InvalidValue:
            return fmt::format("Invalid value for field '{}': {}", field, detail);
        case Kind::MalformedInput:
            return fmt::format("Malformed input: {}", detail);
    }
    return detail;
}

namespace {

std::unexpected<ValidationError> fail(ValidationError error) {
    return std::unexpected(std::move(error));
}

// The parameter as an unsigned integer: a JSON integer without fraction, exponent or minus sign.
std::optional<std::uint64_t> as_unsigned(const json::Value& value) {
    if (json::number_kind(value) != json::NumberKind::NonNegativeInteger) return std::nullopt;
    return value.get<std::uint64_t>();
}

// An optional unsigned parameter: absent, or an unsigned integer of at most `max`.
ValidationResult check_unsigned_at_most(const Command& command, const std::string& name,
                                        std::uint64_t max) {
    const json::Value* value = json::find(command.params, name);
    if (!value) return {};
    const auto number = as_unsigned(*value);
    if (!number) return fail(ValidationError::invalid_type(name, "u64"));
    if (*number > max) {
        return fail(ValidationError::invalid_range(
            name, fmt::format("{} {} exceeds maximum {}", name, *number, max)));
    }
    return {};
}

ValidationResult check_name(const Command& command, std::string_view expected) {
    if (command.command != expected) {
        return fail(ValidationError::invalid_value(
            "command", fmt::format("Expected {}, got {}", expected, command.command)));
    }
    return {};
}

}  // namespace

ValidationResult validate_command_structure(const Command& command, std::uint64_t now) {
    if (command.command.empty()) return fail(ValidationError::missing_field("command"));
    if (command.request_id.empty()) return fail(ValidationError::missing_field("request_id"));
    if (command.from.empty()) return fail(ValidationError::missing_field("from"));
    if (command.timestamp > now && command.timestamp - now > max_timestamp_ahead_seconds) {
        return fail(ValidationError::invalid_value(
            "timestamp",
            fmt::format("Timestamp {} is too far in future (now: {})", command.timestamp, now)));
    }
    const std::uint64_t earliest =
        now < max_timestamp_behind_seconds ? 0 : now - max_timestamp_behind_seconds;
    if (command.timestamp < earliest) {
        return fail(ValidationError::invalid_value(
            "timestamp",
            fmt::format("Timestamp {} is too far in past (now: {})", command.timestamp, now)));
    }
    return {};
}

ValidationResult validate_get_capabilities(const Command& command, std::uint64_t now) {
    if (auto result = validate_command_structure(command, now); !result) return result;
    return check_name(command, commands::get_capabilities);
}

ValidationResult validate_load_shard(const Command& command, std::uint64_t now) {
    if (auto result = validate_command_structure(command, now); !result) return result;
    if (auto result = check_name(command, commands::load_shard); !result) return result;
    if (!json::find(command.params, "shard_id"))
        return fail(ValidationError::missing_field("shard_id"));
    return check_unsigned_at_most(command, "shard_id", 1000);
}

ValidationResult validate_execute_task(const Command& command, std::uint64_t now) {
    if (auto result = validate_command_structure(command, now); !result) return result;
    if (auto result = check_name(command, commands::execute_task); !result) return result;

    const json::Value* task_type = json::find(command.params, "task_type");
    if (!task_type || !task_type->is_string()) {
        return fail(ValidationError::missing_field("task_type"));
    }
    const auto& task = task_type->get_ref<const std::string&>();
    if (task != "llama_fragment" && task != "ai_inference") {
        return fail(ValidationError::invalid_value(
            "task_type",
            fmt::format("Invalid task_type: {}. Must be 'llama_fragment' or 'ai_inference'",
                        task)));
    }

    if (const json::Value* input = json::find(command.params, "input_data")) {
        if (!input->is_string()) return fail(ValidationError::invalid_type("input_data", "string"));
        const std::size_t length = input->get_ref<const std::string&>().size();
        if (length > 1'000'000) {
            return fail(ValidationError::invalid_range(
                "input_data", fmt::format("input_data length {} exceeds maximum 1MB", length)));
        }
    }

    if (const json::Value* value = json::find(command.params, "max_tokens")) {
        const auto max_tokens = as_unsigned(*value);
        if (!max_tokens) return fail(ValidationError::invalid_type("max_tokens", "u64"));
        if (*max_tokens < 1 || *max_tokens > 100'000) {
            return fail(ValidationError::invalid_range(
                "max_tokens",
                fmt::format("max_tokens {} must be between 1 and 100000", *max_tokens)));
        }
    }

    if (const json::Value* value = json::find(command.params, "temperature")) {
        if (!value->is_number()) return fail(ValidationError::invalid_type("temperature", "f64"));
        const double temperature = value->get<double>();
        if (temperature < 0.0 || temperature > 2.0) {
            return fail(ValidationError::invalid_range(
                "temperature",
                fmt::format("temperature {} must be between 0.0 and 2.0", temperature)));
        }
    }

    if (auto result = check_unsigned_at_most(command, "shard_id", 1000); !result) return result;
    if (auto result = check_unsigned_at_most(command, "layer_start", 10'000); !result) {
        return result;
    }
    if (auto result = check_unsigned_at_most(command, "layer_end", 10'000); !result) return result;

    const json::Value* end = json::find(command.params, "layer_end");
    const json::Value* start = json::find(command.params, "layer_start");
    if (end && start) {
        const auto layer_end = as_unsigned(*end);
        const auto layer_start = as_unsigned(*start);
        if (layer_end && layer_start && *layer_start >= *layer_end) {
            return fail(ValidationError::invalid_range(
                "layer_end", fmt::format("layer_end {} must be greater than layer_start {}",
                                         *layer_end, *layer_start)));
        }
    }
    return {};
}

ValidationResult validate_command(const Command& command, std::uint64_t now) {
    if (command.command == commands::load_shard) return validate_load_shard(command, now);
    if (command.command == commands::execute_task) return validate_execute_task(command, now);
    if (command.command == commands::get_capabilities) {
        return validate_get_capabilities(command, now);
    }
    return validate_command_structure(command, now);
}

ValidationResult validate_command_structure(const Command& command) {
    return validate_command_structure(command, unix_seconds_now());
}
ValidationResult validate_get_capabilities(const Command& command) {
    return validate_get_capabilities(command, unix_seconds_now());
}
ValidationResult validate_load_shard(const Command& command) {
    return validate_load_shard(command, unix_seconds_now());
}
ValidationResult validate_execute_task(const Command& command) {
    return validate_execute_task(command, unix_seconds_now());
}
ValidationResult validate_command(const Command& command) {
    return validate_command(command, unix_seconds_now());
}

}  // namespace varnel
