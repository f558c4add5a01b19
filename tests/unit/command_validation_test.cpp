/*
 * Checks the validators for commands, which return either success or the first error they find.
 * Commands are built in code with small helpers, then run calls each case's validator against a
 * fixed clock and compares the whole error value. The order of checks is part of what is tested:
 * common fields first, then the command name, then the parameters one by one. The last two tests
 * go through the JSON reader, since the kind of a number is settled there.
 */
#include "varnel/command_validation.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "varnel/unix_time.hpp"

namespace varnel {
namespace {

// A fixed clock lets the cases hit the limits of the time window to the second and makes the error
// texts known in advance.
constexpr std::uint64_t now = 1'700'000'000;

using E = ValidationError;
using Validator = ValidationResult (*)(const Command&, std::uint64_t);

// Yields a command that passes the common checks as long as name is not empty, so a case has to
// spell out just what it tests.
Command base(std::string name, json::Map params = {}) {
    Command c;
    c.command = std::move(name);
    c.request_id = "req-1";
    c.from = "A";
    c.timestamp = now;
    c.params = std::move(params);
    return c;
}

struct Case {
    std::string_view what;
    // This may be the structure check, the validator of a single command or the dispatching
    // validate_command, as all share this signature with an explicit clock.
    Validator validator;
    Command command;
    std::optional<ValidationError> error;  // nothing: the command passes
};

// The result is true on success, so error() is read only once the check has failed. ASSERT_FALSE
// returns from run, so a command that passes where an error was expected ends the table there;
// other mismatches let the remaining rows go on.
void run(std::span<const Case> cases) {
    for (const auto& c : cases) {
        const auto result = c.validator(c.command, now);
        if (!c.error) {
            EXPECT_TRUE(result) << c.what << ": " << result.error().to_string();
        } else {
            ASSERT_FALSE(result) << c.what;
            EXPECT_EQ(result.error(), *c.error) << c.what << ": " << result.error().to_string();
        }
    }
}

// Takes the command by value, changes that copy and returns it, so a row can alter single fields
// inside the table.
Command with(Command c, const std::function<void(Command&)>& change) {
    change(c);
    return c;
}

TEST(ValidationError, DisplayTexts) {
    // to_string puts a prefix chosen by the error's kind before the detail, and names the field
    // where there is one; malformed_input carries no field.
    const std::pair<ValidationError, std::string_view> cases[] = {
        {E::missing_field("task_type"), "Missing required field: task_type"},
        {E::invalid_type("shard_id", "u64"), "Invalid type for field 'shard_id': expected u64"},
        {E::invalid_range("max_tokens", "max_tokens 0 must be between 1 and 100000"),
         "Invalid range for field 'max_tokens': max_tokens 0 must be between 1 and 100000"},
        {E::invalid_value("command", "Expected LOAD_SHARD, got X"),
         "Invalid value for field 'command': Expected LOAD_SHARD, got X"},
        {E::malformed_input("not JSON"), "Malformed input: not JSON"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

TEST(CommandValidation, CommonFieldsInOrder) {
    const auto future = [](std::uint64_t t) {
        return E::invalid_value("timestamp",
                                fmt::format("Timestamp {} is too far in future (now: {})", t, now));
    };
    const auto past = [](std::uint64_t t) {
        return E::invalid_value("timestamp",
                                fmt::format("Timestamp {} is too far in past (now: {})", t, now));
    };
    const Validator s = validate_command_structure;
    // The window runs from now - 300 to now + 60 with both ends included: 1700000060 passes and
    // 1700000061 is too far ahead, 1699999700 passes and 1699999699 is too old. When several
    // fields are bad, the first in the order command, request_id, from, timestamp is reported.
    // UINT64_MAX must come out as future, which careless unsigned arithmetic could turn into a
    // small difference.
    const Case cases[] = {
        {"all filled", s, base("ANY"), std::nullopt},
        {"spaces are not empty", s, with(base(" "), [](Command& c) { c.from = " "; }),
         std::nullopt},
        {"everything empty: command first", s,
         with(base(""),
              [](Command& c) {
                  c.request_id = c.from = "";
                  c.timestamp = 0;
              }),
         E::missing_field("command")},
        {"request_id before from", s,
         with(base("X"), [](Command& c) { c.request_id = c.from = ""; }),
         E::missing_field("request_id")},
        {"from", s, with(base("X"), [](Command& c) { c.from = ""; }), E::missing_field("from")},
        {"from before timestamp", s,
         with(base("X"),
              [](Command& c) {
                  c.from = "";
                  c.timestamp = 0;
              }),
         E::missing_field("from")},
        {"now + 60", s, with(base("X"), [](Command& c) { c.timestamp = now + 60; }), std::nullopt},
        {"now + 61", s, with(base("X"), [](Command& c) { c.timestamp = now + 61; }),
         future(now + 61)},
        {"far future", s, with(base("X"), [](Command& c) { c.timestamp = UINT64_MAX; }),
         future(UINT64_MAX)},
        {"now - 300", s, with(base("X"), [](Command& c) { c.timestamp = now - 300; }),
         std::nullopt},
        {"now - 301", s, with(base("X"), [](Command& c) { c.timestamp = now - 301; }),
         past(now - 301)},
        {"zero", s, with(base("X"), [](Command& c) { c.timestamp = 0; }), past(0)},
        {"params and to are not examined", s,
         with(base("X", {{"shard_id", "bad"}}), [](Command& c) { c.to = ""; }), std::nullopt},
        {"FIND_NODES with any params", validate_command,
         base("FIND_NODES", {{"x", json::Value::array({1, "two"})}}), std::nullopt},
        {"unknown names get the common checks", validate_command,
         with(base("load_shard"), [](Command& c) { c.timestamp = 0; }), past(0)},
    };
    run(cases);
}

TEST(CommandValidation, ClockWindowAtTheEdgesOfSmallClocks) {
    Command c = base("X");
    c.timestamp = 0;
    // In unsigned arithmetic 299 - 300 would wrap to a huge number and refuse timestamp 0, so the
    // lower end has to stop at 0. With a clock of 301 the lower end is 1 and timestamp 0 falls
    // outside.
    EXPECT_TRUE(validate_command_structure(c, 299));  // now - 300 taken as 0
    EXPECT_TRUE(validate_command_structure(c, 300));
    EXPECT_FALSE(validate_command_structure(c, 301));
    // The forms without `now` read the system clock.
    c.timestamp = unix_seconds_now();
    EXPECT_TRUE(validate_command(c));
    c.timestamp = 0;
    const auto error = validate_command(c);
    ASSERT_FALSE(error);
    // Just the beginning is compared, because the text goes on with the system clock's value,
    // which differs from run to run.
    EXPECT_TRUE(error.error().detail.starts_with("Timestamp 0 is too far in past (now: "));
}

TEST(CommandValidation, NamesAndLoadShard) {
    // Called directly, a validator for one command also checks the exact name, so load_shard is
    // refused here, although validate_command lets an unknown name such as X pass.
    const Validator load = validate_load_shard;
    // The quoted value is a u64, so even UINT64_MAX is reported as out of range and not as a wrong
    // type.
    const auto range = [](std::uint64_t v) {
        return E::invalid_range("shard_id", fmt::format("shard_id {} exceeds maximum 1000", v));
    };
    // 0 and 1000 both pass, so the range includes its ends. A shard_id that is null counts as
    // present with the wrong type, while one that is not there at all is a missing field. 7.0 is
    // refused although its value is whole, because the kind of the JSON number decides.
    const Case cases[] = {
        {"GET_CAPABILITIES", validate_get_capabilities,
         base("GET_CAPABILITIES", {{"anything", nullptr}}), std::nullopt},
        {"wrong name for get_capabilities", validate_get_capabilities, base("LOAD_SHARD"),
         E::invalid_value("command", "Expected GET_CAPABILITIES, got LOAD_SHARD")},
        {"wrong name for load_shard", load, base("GET_CAPABILITIES"),
         E::invalid_value("command", "Expected LOAD_SHARD, got GET_CAPABILITIES")},
        {"dispatch by name", validate_command, base("GET_CAPABILITIES"), std::nullopt},
        {"names are case-sensitive", load, base("load_shard", {{"shard_id", 1}}),
         E::invalid_value("command", "Expected LOAD_SHARD, got load_shard")},
        {"common checks before the name", load,
         with(base("GET_CAPABILITIES"), [](Command& c) { c.from = ""; }), E::missing_field("from")},
        {"shard_id missing", load, base("LOAD_SHARD"), E::missing_field("shard_id")},
        {"shard_id 0", load, base("LOAD_SHARD", {{"shard_id", 0}}), std::nullopt},
        {"shard_id 1000", load, base("LOAD_SHARD", {{"shard_id", 1000}}), std::nullopt},
        {"shard_id 1001", load, base("LOAD_SHARD", {{"shard_id", 1001}}), range(1001)},
        {"shard_id huge", validate_command, base("LOAD_SHARD", {{"shard_id", UINT64_MAX}}),
         range(UINT64_MAX)},
        {"shard_id string", load, base("LOAD_SHARD", {{"shard_id", "7"}}),
         E::invalid_type("shard_id", "u64")},
        {"shard_id 7.0", load, base("LOAD_SHARD", {{"shard_id", 7.0}}),
         E::invalid_type("shard_id", "u64")},
        {"shard_id -1", load, base("LOAD_SHARD", {{"shard_id", -1}}),
         E::invalid_type("shard_id", "u64")},
        {"shard_id null", load, base("LOAD_SHARD", {{"shard_id", nullptr}}),
         E::invalid_type("shard_id", "u64")},
    };
    run(cases);
}

TEST(CommandValidation, ExecuteTaskInOrder) {
    const Validator exec = validate_execute_task;
    // Adds a valid task_type to the given parameters, so the rows can go straight to the checks
    // that come after it.
    const auto task = [](json::Map extra) {
        extra.emplace("task_type", "ai_inference");
        return base("EXECUTE_TASK", std::move(extra));
    };
    // Rows give the full message, as the comparison covers its wording: a temperature of 5.0 must
    // be printed as 5, and the limit called 1MB is 1000000 bytes, not 1048576.
    const auto range = [](std::string field, std::string message) {
        return E::invalid_range(std::move(field), std::move(message));
    };
    // Parameters are checked in the order task_type, input_data, max_tokens, temperature,
    // shard_id, layer_start, layer_end, and then the two layers against each other; rows with two
    // bad values pin that order. A task_type that is a number is reported as missing, while the
    // other parameters get a type error. layer_end must be greater than layer_start, so 10 and 10
    // fail while 9 and 10 pass; either one alone is accepted without the comparison.
    const Case cases[] = {
        {"only task_type", exec, task({}), std::nullopt},
        {"llama_fragment", exec, base("EXECUTE_TASK", {{"task_type", "llama_fragment"}}),
         std::nullopt},
        {"wrong name", exec, base("LOAD_SHARD"),
         E::invalid_value("command", "Expected EXECUTE_TASK, got LOAD_SHARD")},
        {"task_type missing", exec, base("EXECUTE_TASK", {{"max_tokens", 0}}),
         E::missing_field("task_type")},
        {"task_type a number", exec, base("EXECUTE_TASK", {{"task_type", 5}}),
         E::missing_field("task_type")},
        {"task_type unknown", exec, base("EXECUTE_TASK", {{"task_type", "inference"}}),
         E::invalid_value("task_type",
                          "Invalid task_type: inference. Must be 'llama_fragment' or "
                          "'ai_inference'")},
        {"task_type before input_data", exec,
         base("EXECUTE_TASK", {{"task_type", "AI_INFERENCE"}, {"input_data", 1}}),
         E::invalid_value("task_type",
                          "Invalid task_type: AI_INFERENCE. Must be 'llama_fragment' or "
                          "'ai_inference'")},
        {"input_data not a string", exec, task({{"input_data", json::Value::array()}}),
         E::invalid_type("input_data", "string")},
        {"input_data 1000000 bytes", exec, task({{"input_data", std::string(1'000'000, 'x')}}),
         std::nullopt},
        {"input_data 1000001 bytes", exec, task({{"input_data", std::string(1'000'001, 'x')}}),
         range("input_data", "input_data length 1000001 exceeds maximum 1MB")},
        {"input_data counted in UTF-8 bytes, not characters", exec,
         [&] {
             // 500001 single bytes and 250000 two-byte characters make 1000001 bytes, one over the
             // limit. A check that counted characters would see 750001 and let the text through.
             std::string text(500'001, 'x');
             for (int i = 0; i < 250'000; ++i) text += "\xc3\xa9";  // 750001 characters
             return task({{"input_data", text}});
         }(),
         range("input_data", "input_data length 1000001 exceeds maximum 1MB")},
        {"input_data before max_tokens", exec,
         task({{"input_data", std::string(1'000'001, 'x')}, {"max_tokens", 0}}),
         range("input_data", "input_data length 1000001 exceeds maximum 1MB")},
        {"max_tokens string", exec, task({{"max_tokens", "5"}}),
         E::invalid_type("max_tokens", "u64")},
        {"max_tokens -1", exec, task({{"max_tokens", -1}}), E::invalid_type("max_tokens", "u64")},
        {"max_tokens 0", exec, task({{"max_tokens", 0}}),
         range("max_tokens", "max_tokens 0 must be between 1 and 100000")},
        {"max_tokens 1", exec, task({{"max_tokens", 1}}), std::nullopt},
        {"max_tokens 100000", exec, task({{"max_tokens", 100'000}}), std::nullopt},
        {"max_tokens 100001", exec, task({{"max_tokens", 100'001}}),
         range("max_tokens", "max_tokens 100001 must be between 1 and 100000")},
        {"max_tokens before temperature", exec, task({{"max_tokens", 0}, {"temperature", "hot"}}),
         range("max_tokens", "max_tokens 0 must be between 1 and 100000")},
        {"temperature string", exec, task({{"temperature", "0.5"}}),
         E::invalid_type("temperature", "f64")},
        {"temperature 2 (integer)", exec, task({{"temperature", 2}}), std::nullopt},
        {"temperature 0.0", exec, task({{"temperature", 0.0}}), std::nullopt},
        {"temperature 2.0", exec, task({{"temperature", 2.0}}), std::nullopt},
        {"temperature 2.5", exec, task({{"temperature", 2.5}}),
         range("temperature", "temperature 2.5 must be between 0.0 and 2.0")},
        {"temperature -0.1", exec, task({{"temperature", -0.1}}),
         range("temperature", "temperature -0.1 must be between 0.0 and 2.0")},
        {"temperature 3 (integer)", exec, task({{"temperature", 3}}),
         range("temperature", "temperature 3 must be between 0.0 and 2.0")},
        {"temperature before shard_id", exec, task({{"temperature", 5.0}, {"shard_id", -1}}),
         range("temperature", "temperature 5 must be between 0.0 and 2.0")},
        {"shard_id -1", exec, task({{"shard_id", -1}}), E::invalid_type("shard_id", "u64")},
        {"shard_id 1001", exec, task({{"shard_id", 1001}}),
         range("shard_id", "shard_id 1001 exceeds maximum 1000")},
        {"shard_id before layer_start", exec, task({{"shard_id", 1001}, {"layer_start", "x"}}),
         range("shard_id", "shard_id 1001 exceeds maximum 1000")},
        {"layer_start 10000", exec, task({{"layer_start", 10'000}}), std::nullopt},
        {"layer_start 10001", exec, task({{"layer_start", 10'001}}),
         range("layer_start", "layer_start 10001 exceeds maximum 10000")},
        {"layer_start string before comparison", exec,
         task({{"layer_start", "10"}, {"layer_end", 5}}), E::invalid_type("layer_start", "u64")},
        {"layer_start range before layer_end type", exec,
         task({{"layer_start", 10'001}, {"layer_end", 1.5}}),
         range("layer_start", "layer_start 10001 exceeds maximum 10000")},
        {"layer_end 1.5", exec, task({{"layer_end", 1.5}}), E::invalid_type("layer_end", "u64")},
        {"layer_end 10001", exec, task({{"layer_end", 10'001}}),
         range("layer_end", "layer_end 10001 exceeds maximum 10000")},
        {"layer_end alone", exec, task({{"layer_end", 0}}), std::nullopt},
        {"layer_start alone", exec, task({{"layer_start", 9}}), std::nullopt},
        {"start 10 end 10", exec, task({{"layer_start", 10}, {"layer_end", 10}}),
         range("layer_end", "layer_end 10 must be greater than layer_start 10")},
        {"start 11 end 10", exec, task({{"layer_start", 11}, {"layer_end", 10}}),
         range("layer_end", "layer_end 10 must be greater than layer_start 11")},
        {"start 9 end 10", exec, task({{"layer_start", 9}, {"layer_end", 10}}), std::nullopt},
        {"other parameters are not examined", exec,
         task({{"top_p", "x"}, {"model_name", 5}, {"stream", "yes"}}), std::nullopt},
        {"dispatch by name", validate_command, task({{"max_tokens", 0}}),
         range("max_tokens", "max_tokens 0 must be between 1 and 100000")},
    };
    run(cases);
}

TEST(CommandValidation, ReadsNumberKindsFromText) {
    // The kinds come from the JSON reader: 7.0 and 1e2 are not unsigned integers.
    const std::pair<std::string_view, bool> cases[] = {
        {"7", true}, {"7.0", false}, {"1e2", false}, {"-1", false}, {"\"7\"", false}};
    for (const auto& [number, passes] : cases) {
        const auto text =
            fmt::format(R"({{"command":"LOAD_SHARD","request_id":"r","from":"A","timestamp":{},)"
                        R"("params":{{"shard_id":{}}}}})",
                        now, number);
        const auto command = Command::from_json(text);
        // The reader has to take all five values, so that a refusal below comes from the validator
        // and not from parsing.
        ASSERT_TRUE(command) << text;
        const auto result = validate_command(*command, now);
        EXPECT_EQ(result.has_value(), passes) << number;
        if (!passes) {
            EXPECT_EQ(result.error(), E::invalid_type("shard_id", "u64")) << number;
        }
    }
}

// Numbers beyond what 64-bit integers or f64 hold, as a peer's command text brings them: the
// reader keeps them as numbers of the third kind (or refuses what is not finite), and validation
// gives its own answer.
TEST(CommandValidation, NumbersBeyondTheirRangeInCommandText) {
    struct TextCase {
        std::string_view params;
        std::optional<std::string> error;  // validation's answer, or the reader's with "parse: "
    };
    // 18446744073709551616 is 2^64 and -9223372036854775809 is one below -2^63, so neither fits a
    // 64-bit integer. For max_tokens that is a type error; temperature takes any kind of number,
    // so there it is a range error that prints the rounded f64. 1e-400 is too small for an f64 and
    // passes as a temperature, while 1e400 is too large and is stopped by the reader.
    const TextCase cases[] = {
        {R"("max_tokens":18446744073709551616)",
         "Invalid type for field 'max_tokens': expected u64"},
        {R"("max_tokens":-9223372036854775809)",
         "Invalid type for field 'max_tokens': expected u64"},
        {R"("max_tokens":1e-400)", "Invalid type for field 'max_tokens': expected u64"},
        {R"("max_tokens":1e400)", "parse: number out of range at line 1 column 142"},
        {R"("temperature":1e-400)", std::nullopt},
        {R"("temperature":18446744073709551616)",
         "Invalid range for field 'temperature': temperature 1.8446744073709552e+19 must be "
         "between "
         "0.0 and 2.0"},
        {R"("temperature":-9223372036854775809)",
         "Invalid range for field 'temperature': temperature -9.223372036854776e+18 must be "
         "between "
         "0.0 and 2.0"},
        {R"("temperature":-1e400)", "parse: number out of range at line 1 column 143"},
    };
    for (const auto& c : cases) {
        // With a ten-digit now, 141 characters come before a max_tokens value, which gives the
        // reader's column 142; the temperature key is one character longer and gives 143.
        const auto text =
            fmt::format(R"({{"command":"EXECUTE_TASK","request_id":"req-1","from":"A","to":null,)"
                        R"("timestamp":{},"params":{{"task_type":"ai_inference",{}}}}})",
                        now, c.params);
        const auto command = Command::from_json(text);
        // Stays empty when both reader and validator accept the text, which is what a row without
        // an error expects.
        std::optional<std::string> answer;
        if (!command) {
            // The prefix keeps a refusal by the reader apart from one by the validator, so a row
            // also fixes which of the two must answer.
            answer = "parse: " + command.error().to_string();
        } else if (const auto result = validate_execute_task(*command, now); !result) {
            answer = result.error().to_string();
        }
        EXPECT_EQ(answer, c.error) << text;
    }
}

}  // namespace
}  // namespace varnel
