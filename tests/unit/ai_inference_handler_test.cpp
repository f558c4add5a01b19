/*
 * Checks the path of an inference request: reading it from a command, validating it, finding the
 * model file and building the response to the sender. It also checks that the engine reports
 * whether its model file exists. Most tests walk a table whose `name` labels a failing case. The
 * path cases each get a fresh directory, working directory and environment variable, so they do
 * not affect one another.
 */
#include "varnel/ai_inference_handler.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "varnel/llama_inference.hpp"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using json::Value;
using testing::ScopedEnv;
using testing::TempDir;

// A command that reads without error, with `extra` laid over it. insert_or_assign replaces a
// parameter that is already there, so {"task_type", 3} takes the place of "ai_inference" and a
// case differs from the good command just where it says.
Command inference(json::Map extra = {}) {
    Command command = Command::create("EXECUTE_TASK", "client", "node-a")
                          .with_param("task_type", "ai_inference")
                          .with_param("model_name", "llama-8b")
                          .with_param("input_data", "Hello");
    for (auto& [key, value] : extra) command.params.insert_or_assign(key, value);
    return command;
}

// Works on its own copy of the command, so calls can be nested around inference().
Command without(Command command, std::initializer_list<const char*> keys) {
    for (const char* key : keys) command.params.erase(key);
    return command;
}

TEST(AiInferenceHandler, ReadsRequestsFromCommands) {
    Command load = inference();
    // Its parameters stay valid, so the command name alone must cause the refusal.
    load.command = "LOAD_SHARD";
    // A required parameter of the wrong type is reported like a missing one (task type 3). The
    // case without both model name and input expects the model name error, which fixes the order
    // of those two checks.
    const struct {
        const char* name;
        Command command;
        std::string error;  // empty: read succeeds
    } refusals[] = {
        {"other command", load, "Command is not EXECUTE_TASK"},
        {"no task type", without(inference(), {"task_type"}), "Missing task_type parameter"},
        {"numeric task type", inference({{"task_type", 3}}), "Missing task_type parameter"},
        {"fragment task", inference({{"task_type", "llama_fragment"}}),
         "Task type is not ai_inference, got: llama_fragment"},
        {"model name before input", without(inference(), {"model_name", "input_data"}),
         "Missing model_name parameter"},
        {"no input", without(inference(), {"input_data"}), "Missing input_data parameter"},
    };
    for (const auto& c : refusals) {
        const auto request = AIInferenceRequest::from_command(c.command);
        // Stops the test here, since error() may not be called on a result that holds a value.
        ASSERT_FALSE(request.has_value()) << c.name;
        EXPECT_EQ(request.error(), c.error) << c.name;
    }

    const auto full = AIInferenceRequest::from_command(inference({
        {"model_path", "/models/x.gguf"},
        {"input_data", nullptr},
        {"max_tokens", 4294967296u + 7u},
        {"temperature", 1},
        {"top_p", 0.5},
        {"stream", true},
        {"priority", "high"},
        {"timeout_seconds", 30},
    }));
    ASSERT_TRUE(full.has_value()) << full.error();
    EXPECT_EQ(full->model_name, "llama-8b");
    EXPECT_EQ(full->model_path, "/models/x.gguf");
    // A null input counts as given; leaving the key out is the "Missing input_data parameter"
    // error above.
    EXPECT_TRUE(full->input_data.is_null());
    // The value is cut to its low 32 bits, not refused or clamped: 4294967303 - 4294967296 = 7.
    EXPECT_EQ(full->max_tokens, 7u);
    // The integer 1 is accepted where a floating-point number is wanted.
    EXPECT_EQ(full->temperature, 1.0);
    EXPECT_EQ(full->top_p, 0.5);
    EXPECT_EQ(full->stream, true);
    EXPECT_EQ(full->priority, "high");
    EXPECT_EQ(full->timeout_seconds, 30u);

    // Optional parameters of another type are absent, not errors.
    const auto odd = AIInferenceRequest::from_command(inference({
        {"model_path", 5},
        {"max_tokens", 1.5},
        {"temperature", "0.5"},
        {"top_p", nullptr},
        {"stream", "yes"},
        {"priority", 1},
        {"timeout_seconds", -1},
    }));
    ASSERT_TRUE(odd.has_value()) << odd.error();
    EXPECT_EQ(odd->model_path, std::nullopt);
    // 1.5 is not rounded to a whole number.
    EXPECT_EQ(odd->max_tokens, std::nullopt);
    // Text is not parsed as a number, even when it looks like one.
    EXPECT_EQ(odd->temperature, std::nullopt);
    EXPECT_EQ(odd->top_p, std::nullopt);
    EXPECT_EQ(odd->stream, std::nullopt);
    EXPECT_EQ(odd->priority, std::nullopt);
    // A negative number is dropped; it does not wrap to a large unsigned one.
    EXPECT_EQ(odd->timeout_seconds, std::nullopt);
}

TEST(AiInferenceHandler, ValidatesRequests) {
    // The defaults pass validation, so each case sets just the value it is about. Temperature and
    // top_p are unset unless given, and unset is valid.
    const auto request = [](Value input, std::optional<double> temperature = {},
                            std::optional<double> top_p = {}, std::string name = "m") {
        AIInferenceRequest r;
        r.model_name = std::move(name);
        r.input_data = std::move(input);
        r.temperature = temperature;
        r.top_p = top_p;
        return r;
    };
    // The limits themselves are allowed: 0.0 and 2.0 for the temperature, 0.0 and 1.0 for top_p.
    // Empty text and an empty array are refused, while null and an empty object pass.
    const struct {
        const char* name;
        AIInferenceRequest request;
        std::string error;  // empty: valid
    } cases[] = {
        {"text", request("hi"), ""},
        {"null input", request(nullptr), ""},
        {"number input", request(3), ""},
        {"empty object", request(Value::object()), ""},
        {"bounds", request("hi", 0.0, 1.0), ""},
        {"upper temperature bound", request("hi", 2.0, 0.0), ""},
        {"empty model name", request("hi", {}, {}, ""), "Model name cannot be empty"},
        {"empty text", request(""), "Input data cannot be empty"},
        {"empty array", request(Value::array()), "Input data array cannot be empty"},
        {"temperature below", request("hi", -0.1), "Temperature must be between 0.0 and 2.0"},
        {"temperature above", request("hi", 2.01), "Temperature must be between 0.0 and 2.0"},
        {"top_p above", request("hi", 1.0, 1.5), "top_p must be between 0.0 and 1.0"},
        {"top_p below", request("hi", {}, -1.0), "top_p must be between 0.0 and 1.0"},
    };
    for (const auto& c : cases) {
        const auto result = c.request.validate();
        if (c.error.empty()) {
            // The streamed message is evaluated only on failure, so error() is not called on a
            // valid result.
            EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error();
        } else {
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_EQ(result.error(), c.error) << c.name;
        }
    }
}

// Where order matters, a case also creates a file of lower rank, so a wrong order gives a
// different path instead of passing by luck. The request's path comes before LLAMA_GGUF_PATH, and
// that before the cache file; a path that does not exist is skipped. A name with a slash, a
// backslash or the ending .GGUF is tried as a path before models_cache/{name}.gguf.
TEST(AiInferenceHandler, ResolvesModelPathsInOrder) {
    const struct {
        const char* name;
        std::vector<std::string> files;  // under the working directory
        std::optional<std::string> model_path;
        std::optional<std::string> gguf_env;  // "{dir}" stands for the working directory
        std::string model_name;
        // Empty when no file is to be found.
        std::optional<std::string> expected;
    } cases[] = {
        {"request path first",
         {"mine.gguf", "env.gguf", "models_cache/llama-8b.gguf"},
         "mine.gguf",
         "{dir}/env.gguf",
         "llama-8b",
         "mine.gguf"},
        {"missing request path, variable next",
         {"env.gguf", "models_cache/llama-8b.gguf"},
         "missing.gguf",
         "{dir}/env.gguf",
         "llama-8b",
         "{dir}/env.gguf"},
        {"name with a slash as a path",
         {"models/a", "models_cache/models/a.gguf"},
         {},
         {},
         "models/a",
         "models/a"},
        {"name with a backslash as a path", {"m\\b"}, {}, {}, "m\\b", "m\\b"},
        {"name ending in .GGUF as a path",
         {"Big.GGUF", "models_cache/Big.GGUF.gguf"},
         {},
         {},
         "Big.GGUF",
         "Big.GGUF"},
        {"name as a path only when it looks like one",
         {"llama-8b", "models_cache/llama-8b.gguf"},
         {},
         {},
         "llama-8b",
         "models_cache/llama-8b.gguf"},
        {"cache name keeps case and extension",
         {"models_cache/Big.GGUF.gguf"},
         {},
         {},
         "Big.GGUF",
         "models_cache/Big.GGUF.gguf"},
        {"first fallback",
         {"models_cache/mistral-7b-instruct-v0.2.Q4_K_M.gguf", "models_cache/shards/shard-0.gguf"},
         {},
         {},
         "other",
         "models_cache/mistral-7b-instruct-v0.2.Q4_K_M.gguf"},
        {"second fallback",
         {"models_cache/shards/shard-0.gguf"},
         {},
         "{dir}/missing",
         "other",
         "models_cache/shards/shard-0.gguf"},
        {"nothing found", {"models_cache/unrelated.gguf"}, "gone", "{dir}/gone", "other", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before `cwd`, so it is destroyed after it: the working directory is left before
        // its directory goes.
        TempDir dir;
        for (const auto& file : c.files) testing::write_file(dir.path() / file, "GGUF");
        testing::ScopedCwd cwd(dir.path());
        // Puts the real directory in place of a leading "{dir}", which is 5 characters long. Text
        // without it stays relative: "mine.gguf" is expected back as "mine.gguf", not as an
        // absolute path.
        const auto fill = [&](std::string text) {
            if (text.starts_with("{dir}")) text.replace(0, 5, dir.path().string());
            return text;
        };
        // Set up for cases without a value too, so that a variable from the developer's own
        // environment does not decide them.
        ScopedEnv gguf("LLAMA_GGUF_PATH",
                       c.gguf_env ? std::optional(fill(*c.gguf_env)) : std::nullopt);
        AIInferenceRequest request;
        request.model_name = c.model_name;
        request.model_path = c.model_path;

        const auto resolved = resolve_model_path(request);

        if (c.expected) {
            // An empty optional is unequal to any path, so a lookup that finds nothing fails here
            // without being dereferenced.
            EXPECT_EQ(resolved, fs::path(fill(*c.expected)));
        } else {
            EXPECT_EQ(resolved, std::nullopt);
        }
    }
}

TEST(AiInferenceHandler, BuildsResponsesBackToTheSender) {
    const Command addressed = inference();
    // Has no target node, which is what makes the response's sender "unknown" below.
    const Command unaddressed = Command::create("EXECUTE_TASK", "client", std::nullopt);
    const Value result = {{"output", "Hi!"}, {"tokens_used", 3}, {"debug", "x"}};

    const CommandResponse success = create_ai_inference_response(unaddressed, result);
    EXPECT_EQ(success.status, ResponseStatus::Success);
    EXPECT_EQ(success.command, "EXECUTE_TASK");
    EXPECT_EQ(success.request_id, unaddressed.request_id);
    EXPECT_EQ(success.from, "unknown");
    // The direction is reversed: the command's sender becomes the receiver.
    EXPECT_EQ(success.to, "client");
    // "debug" is left out: the result is not copied whole.
    EXPECT_EQ(success.result, (json::Map{{"output", "Hi!"}, {"tokens_used", 3}}));
    EXPECT_EQ(success.error, std::nullopt);

    // These four keys are all carried over to the response.
    const json::Map all = {
        {"output", "o"}, {"tokens_used", 1}, {"model", "m"}, {"latency_ms", 2.5}};
    EXPECT_EQ(create_ai_inference_response(addressed, Value(all)).result, all);
    EXPECT_EQ(create_ai_inference_response(addressed, Value(all)).from, "node-a");
    // A result that is not an object gives an empty map, not an absent result as in the error
    // response below.
    EXPECT_EQ(create_ai_inference_response(addressed, "not an object").result, json::Map{});

    const CommandResponse failure = create_ai_inference_error_response(addressed, "no model");
    EXPECT_EQ(failure.status, ResponseStatus::Error);
    EXPECT_EQ(failure.from, "node-a");
    EXPECT_EQ(failure.to, "client");
    // The request id is carried over on failure as well, so the sender can match the error to its
    // command.
    EXPECT_EQ(failure.request_id, addressed.request_id);
    EXPECT_EQ(failure.error, "no model");
    EXPECT_EQ(failure.result, std::nullopt);
}

TEST(LlamaInferenceEngine, TellsWhetherTheModelIsThere) {
    TempDir dir;
    // Four bytes are no usable model, yet is_loaded() is true below: at this point it tells that
    // the file is there, not that it can be run.
    testing::write_file(dir.path() / "m.gguf", "GGUF");
    const auto present = LlamaInferenceEngine::create(dir.path() / "m.gguf", "m");
    EXPECT_TRUE(present.is_loaded());
    EXPECT_EQ(present.model_name(), "m");
    EXPECT_EQ(present.model_path(), dir.path() / "m.gguf");
    // A missing file still yields an engine object, so callers have to ask is_loaded().
    EXPECT_FALSE(LlamaInferenceEngine::create(dir.path() / "gone.gguf", "g").is_loaded());
}

}  // namespace
}  // namespace varnel
