#include "varnel/llama_fragment_processor.hpp"

#include <gtest/gtest.h>

#include "varnel/env.hpp"

namespace varnel {
namespace {

using json::Value;

Command inference_command(Value input, std::string task_type = "ai_inference") {
    return Command::create("EXECUTE_TASK", "client", "coordinator-node")
        .with_param("task_type", std::move(task_type))
        .with_param("model_name", "llama-8b")
        .with_param("input_data", std::move(input));
}

struct Span {
    std::uint64_t start;
    std::uint64_t end;
    bool operator==(const Span&) const = default;
};

struct SplitCase {
    const char* name;
    Value input;
    std::uint64_t count;
    std::vector<Value> inputs;  // each fragment's input_data
    std::vector<Span> windows;  // each fragment's context window
};

TEST(LlamaFragmentProcessor, SplitsInputsIntoFragments) {
    const Value object = {{"k", 1}};
    const SplitCase cases[] = {
        {"10 bytes in 4",
         "0123456789",
         4,
         {"012", "345", "678", "9"},
         {{0, 4}, {2, 7}, {5, 10}, {8, 10}}},
        {"5 bytes in 4: three fragments", "abcde", 4, {"ab", "cd", "e"}, {{0, 3}, {1, 5}, {3, 5}}},
        {"one fragment", "abc", 1, {"abc"}, {{0, 3}}},
        {"empty text", "", 3, {}, {}},
        {"count 0", "abc", 0, {}, {}},
        {"array of 5 in 2",
         Value::array({1, 2, 3, 4, 5}),
         2,
         {Value::array({1, 2, 3}), Value::array({4, 5})},
         {{0, 3}, {3, 5}}},
        {"empty array", Value::array(), 2, {}, {}},
        {"number copied whole", 42, 3, {42, 42, 42}, {{0, 0}, {0, 0}, {0, 0}}},
        {"object copied whole", object, 2, {object, object}, {{0, 0}, {0, 0}}},
        {"null copied whole", nullptr, 1, {nullptr}, {{0, 0}}},
        // "a" é € "b" € : bytes 0 | 1-2 | 3-5 | 6 | 7-9. Chunk 3: the split points 3 and 6 are
        // boundaries, 9 falls inside the last euro sign and moves to 10. Context windows widen to
        // whole characters (5 falls inside the first euro sign and moves back to 3).
        {"multi-byte, split points on boundaries",
         "a\xC3\xA9\xE2\x82\xAC"
         "b\xE2\x82\xAC",
         4,
         {"a\xC3\xA9", "\xE2\x82\xAC", "b\xE2\x82\xAC"},
         {{0, 6}, {1, 7}, {3, 10}}},
        // Chunk 2 over three-byte characters: every split point falls inside one and moves on.
        {"multi-byte, split points inside characters",
         "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC",
         5,
         {"\xE2\x82\xAC", "\xE2\x82\xAC", "\xE2\x82\xAC"},
         {{0, 6}, {0, 9}, {3, 9}}},
        // Chunk 1, smaller than a character: each fragment still holds one whole character.
        {"multi-byte, chunk below character size",
         "\xC3\xA9\xC3\xA9",
         4,
         {"\xC3\xA9", "\xC3\xA9"},
         {{0, 2}, {2, 4}}},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto job = LlamaJob::from_request(inference_command(c.input), c.count);
        ASSERT_TRUE(job.has_value()) << job.error();
        EXPECT_EQ(job->num_fragments, c.count);
        EXPECT_EQ(job->input_data, c.input);
        ASSERT_EQ(job->fragments.size(), c.inputs.size());
        std::string joined;
        for (std::size_t i = 0; i < c.inputs.size(); ++i) {
            const LlamaFragment& fragment = job->fragments[i];
            EXPECT_EQ(fragment.input_data, c.inputs[i]) << i;
            EXPECT_EQ((Span{fragment.context_window_start, fragment.context_window_end}),
                      c.windows[i])
                << i;
            EXPECT_EQ(fragment.fragment_index, i);
            EXPECT_EQ(fragment.total_fragments, c.count);
            EXPECT_EQ(fragment.fragment_id, fmt::format("{}-frag-{}", job->job_id, i));
            EXPECT_EQ(fragment.job_id, job->job_id);
            EXPECT_EQ(fragment.model_name, "llama-8b");
            if (fragment.input_data.is_string()) {
                const auto& text = fragment.input_data.get_ref<const std::string&>();
                EXPECT_TRUE(is_valid_utf8(text)) << i;
                joined += text;
            }
        }
        if (c.input.is_string() && c.count > 0) {
            EXPECT_EQ(joined, c.input.get<std::string>());
        }
    }
}

TEST(LlamaFragmentProcessor, RefusesCommandsThatAreNoInferenceJob) {
    Command load = inference_command("text");
    load.command = "LOAD_SHARD";
    Command numeric_task = inference_command("text");
    numeric_task.params["task_type"] = 7;
    Command no_model = inference_command("text");
    no_model.params.erase("model_name");
    Command numeric_model = inference_command("text");
    numeric_model.params["model_name"] = 8;
    Command no_input = inference_command("text");
    no_input.params.erase("input_data");
    const struct {
        Command command;
        std::string error;
    } cases[] = {
        {load, "Command is not EXECUTE_TASK"},
        {inference_command("text", "llama_fragment"),
         "Task type must be ai_inference or llama_inference, got: llama_fragment"},
        {numeric_task, "Missing task_type parameter"},
        {no_model, "Missing model_name parameter"},
        {numeric_model, "Missing model_name parameter"},
        {no_input, "Missing input_data parameter"},
    };
    for (const auto& c : cases) {
        const auto job = LlamaJob::from_request(c.command, 2);
        ASSERT_FALSE(job.has_value());
        EXPECT_EQ(job.error(), c.error);
    }
    EXPECT_TRUE(LlamaJob::from_request(inference_command("x", "llama_inference"), 1).has_value());
}

TEST(LlamaFragmentProcessor, WrapsFragmentsInCommands) {
    const Command request = inference_command("abcdef")
                                .with_param("max_tokens", "many")  // copied whatever its type
                                .with_param("temperature", 0.5)
                                .with_param("stream", true);  // not a job parameter
    const auto job = LlamaJob::from_request(request, 2);
    ASSERT_TRUE(job.has_value());
    EXPECT_TRUE(job->job_id.starts_with("job-"));
    EXPECT_EQ(job->job_id.find_first_not_of("0123456789", 4), std::string::npos);
    EXPECT_EQ(job->params, (json::Map{{"max_tokens", "many"}, {"temperature", 0.5}}));

    const LlamaFragment& fragment = job->fragments[1];
    const Command command = job->fragment_to_command(fragment, "worker-7");
    EXPECT_EQ(command.command, "EXECUTE_TASK");
    EXPECT_EQ(command.request_id, fmt::format("req-{}-1", job->job_id));
    EXPECT_EQ(command.from, "coordinator");
    EXPECT_EQ(command.to, "worker-7");
    EXPECT_NE(command.timestamp, 0u);
    const json::Map expected = {
        {"task_type", "llama_fragment"},
        {"job_id", job->job_id},
        {"fragment_id", fragment.fragment_id},
        {"model_name", "llama-8b"},
        {"fragment_index", 1u},
        {"total_fragments", 2u},
        {"context_window_start", 2u},
        {"context_window_end", 6u},
        {"input_data", "def"},
        {"max_tokens", "many"},
        {"temperature", 0.5},
    };
    EXPECT_EQ(command.params, expected);
    EXPECT_EQ(json::number_kind(command.params.at("fragment_index")),
              json::NumberKind::NonNegativeInteger);
}

CommandResponse fragment_response(json::Map result) {
    return CommandResponse::make_success("EXECUTE_TASK", "req-1", "worker", "coordinator",
                                         std::move(result));
}

TEST(LlamaFragmentProcessor, ReadsFragmentResults) {
    const json::Map base = {{"job_id", "job-1"}, {"fragment_index", 2u}, {"output", "text"}};
    const auto with = [&](const char* key, Value value) {
        json::Map result = base;
        result[key] = std::move(value);
        return result;
    };
    const auto without = [&](const char* key) {
        json::Map result = base;
        result.erase(key);
        return result;
    };
    CommandResponse error =
        CommandResponse::make_error("EXECUTE_TASK", "req-1", "worker", "coordinator", "boom");
    const struct {
        const char* name;
        CommandResponse response;
        std::expected<std::pair<std::uint32_t, double>, std::string> expected;  // tokens, time
    } cases[] = {
        {"minimal", fragment_response(base), std::pair{0u, 0.0}},
        {"no result", error, std::unexpected("Response missing result")},
        {"no job id", fragment_response(without("job_id")),
         std::unexpected("Missing job_id in result")},
        {"numeric job id", fragment_response(with("job_id", 5)),
         std::unexpected("Missing job_id in result")},
        {"no index", fragment_response(without("fragment_index")),
         std::unexpected("Missing fragment_index in result")},
        {"negative index", fragment_response(with("fragment_index", -1)),
         std::unexpected("Missing fragment_index in result")},
        {"fractional index", fragment_response(with("fragment_index", 1.0)),
         std::unexpected("Missing fragment_index in result")},
        {"no output", fragment_response(without("output")),
         std::unexpected("Missing output in result")},
        {"null output", fragment_response(with("output", nullptr)), std::pair{0u, 0.0}},
        {"tokens keep low 32 bits", fragment_response(with("tokens_generated", 4294967301u)),
         std::pair{5u, 0.0}},
        {"negative tokens are 0", fragment_response(with("tokens_generated", -3)),
         std::pair{0u, 0.0}},
        {"integer time", fragment_response(with("processing_time_ms", 12)), std::pair{0u, 12.0}},
        {"negative time", fragment_response(with("processing_time_ms", -2)), std::pair{0u, -2.0}},
        {"text time is 0", fragment_response(with("processing_time_ms", "12")), std::pair{0u, 0.0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = FragmentResult::from_response(c.response, "frag-id", "node-id");
        if (!c.expected) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), c.expected.error());
            continue;
        }
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result->fragment_id, "frag-id");
        EXPECT_EQ(result->node_id, "node-id");
        EXPECT_EQ(result->job_id, "job-1");
        EXPECT_EQ(result->fragment_index, 2u);
        EXPECT_EQ(result->output, c.response.result->at("output"));
        EXPECT_EQ(result->tokens_generated, c.expected->first);
        EXPECT_EQ(result->processing_time_ms, c.expected->second);
    }
}

FragmentResult part(std::uint64_t index, Value output, std::uint32_t tokens, double time) {
    return FragmentResult{.fragment_id = fmt::format("f{}", index),
                          .job_id = "job-9",
                          .node_id = "n",
                          .output = std::move(output),
                          .fragment_index = index,
                          .processing_time_ms = time,
                          .tokens_generated = tokens};
}

TEST(LlamaFragmentProcessor, MergesResultsInIndexOrder) {
    std::vector<FragmentResult> parts = {part(2, "C", 3, 1.5), part(0, "A", 1, 2.0),
                                         part(1, 7, 10, 0.25), part(1, "B", 4294967295u, 1.0)};
    const JobResult merged = JobResult::from_fragments("job-9", std::move(parts));
    EXPECT_EQ(merged.output, "ABC");  // 0, 1, 2; the number adds no text
    ASSERT_EQ(merged.fragments.size(), 4u);
    // Stable: of the two index-1 results the number came first and stays first.
    EXPECT_EQ(merged.fragments[1].output, 7);
    EXPECT_EQ(merged.fragments[2].output, "B");
    EXPECT_EQ(merged.total_tokens, 1u + 10u + 3u - 1u);  // wraps past 2^32
    EXPECT_DOUBLE_EQ(merged.total_processing_time_ms, 4.75);
    EXPECT_NE(merged.completed_at, 0u);

    const Command request = Command::create("EXECUTE_TASK", "client", std::nullopt);
    const CommandResponse response = merged.to_response(request);
    EXPECT_EQ(response.status, ResponseStatus::Success);
    EXPECT_EQ(response.command, "EXECUTE_TASK");
    EXPECT_EQ(response.request_id, request.request_id);
    EXPECT_EQ(response.from, "coordinator");
    EXPECT_EQ(response.to, "client");
    const json::Map expected = {{"output", "ABC"},
                                {"total_tokens", 13u},
                                {"total_processing_time_ms", 4.75},
                                {"fragments_processed", 4u},
                                {"job_id", "job-9"}};
    EXPECT_EQ(response.result, expected);

    const Command addressed = Command::create("EXECUTE_TASK", "client", "coord-node");
    EXPECT_EQ(merged.to_response(addressed).from, "coord-node");
}

TEST(LlamaFragmentProcessor, EstimatesTokens) {
    const struct {
        std::size_t bytes;
        std::uint32_t tokens;
    } cases[] = {{0, 0}, {1, 1}, {4, 1}, {5, 2}, {10, 3}, {1000, 250}};
    for (const auto& c : cases) {
        EXPECT_EQ(estimate_tokens(std::string(c.bytes, 'x')), c.tokens) << c.bytes;
    }
}

}  // namespace
}  // namespace varnel
