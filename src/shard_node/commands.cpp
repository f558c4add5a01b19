// Answering the JSON messages of the shard node: a message whose text is a command is checked
// and carried out, and answered with the response's JSON; any other message is answered with a
// message saying that it is not a command.
#include "commands.hpp"

#include <array>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "exchange.hpp"
#include "varnel/command_protocol.hpp"
#include "varnel/command_validation.hpp"
#include "varnel/console.hpp"
#include "varnel/llama_cpp_runner.hpp"
#include "varnel/llama_fragment_processor.hpp"
#include "varnel/shard_inference.hpp"
#include "varnel/utf8.hpp"

namespace varnel::shard_listener::detail {
namespace {

namespace fs = std::filesystem;

// The generation settings a request leaves out.
constexpr std::uint32_t default_max_tokens = 256;
constexpr double default_temperature = 0.7;
constexpr double default_top_p = 0.9;

// The model cache of the working directory (resolve_model_path's models_cache/).
const fs::path model_cache_dir = "models_cache";

// Every error answer goes through here or the overload below, except those of ai_inference. It
// carries the command's own name and request_id, so the asker can match it to its request.
CommandResponse error_for(const ShardNode& node, const Command& command, std::string error) {
    return CommandResponse::make_error(command.command, command.request_id, node.peer_text(),
                                       command.from, std::move(error));
}

// Callers may pass a bare error such as shard_errors::NodeBusy{}, which converts to ShardError and
// lands here; a plain string picks the overload above.
CommandResponse error_for(const ShardNode& node, const Command& command, const ShardError& error) {
    return error_for(node, command, error.to_string());
}

CommandResponse success_for(const ShardNode& node, const Command& command, json::Map result) {
    return CommandResponse::make_success(command.command, command.request_id, node.peer_text(),
                                         command.from, std::move(result));
}

// Runs the collector on the worker pool, turns its result into a JSON map and lays the node's own
// fields over it. Either step can fail, and then an error response goes out instead of a partial
// result.
asio::awaitable<CommandResponse> get_capabilities(std::shared_ptr<ShardNode> node,
                                                  const Command& command) {
    // The job holds its own shared pointer to the collector and nothing else of the node, since it
    // runs off the strand. The lock makes two simultaneous GET_CAPABILITIES commands take turns.
    auto collect = [collector = node->collector] {
        std::lock_guard lock(collector->mutex);
        return collector->collector.collect();
    };
    auto collected = co_await node->pool.run(std::move(collect));
    // An empty result means that the pool did not run the job, which the asker sees as NodeBusy.
    if (!collected) co_return error_for(*node, command, shard_errors::NodeBusy{});
    auto capabilities = json::to_generic(*collected);
    if (!capabilities) co_return error_for(*node, command, capabilities.error().to_string());
    json::Map result;
    for (auto& [key, value] : capabilities->items()) result.emplace(key, value);
    // Read after the wait, so the answer shows the shards and status as they are now, not as they
    // were when the command came in.
    const ShardNodeState& state = *node->state;
    json::Value loaded = json::Value::array();
    for (const auto& [shard, path] : state.loaded_shards) loaded.push_back(shard);
    // These assignments come after the collector's fields and replace any of the same name, so the
    // node's own state wins.
    result["shard_id"] = state.shard_id;
    result["layer_start"] = state.announcement.layer_start;
    result["layer_end"] = state.announcement.layer_end;
    result["model_name"] = state.announcement.model_name;
    result["loaded_shards"] = std::move(loaded);
    result["status"] = state.get_status_string();
    co_return success_for(*node, command, std::move(result));
}

// The path is decoded lossily because a file name on Linux can be any bytes, while JSON text has
// to be valid Unicode.
json::Map loaded_result(std::uint32_t shard, const fs::path& path) {
    return {{"shard_id", shard}, {"path", utf8::decode_lossy(path.native())}, {"loaded", true}};
}

// The node's own shard became ready: the announcement says so from its next publication.
void note_loaded(ShardNode& node, std::uint32_t shard) {
    // Another shard's load changes nothing in the announcement, and a second load of the own shard
    // must not send it out again.
    if (shard != node.state->shard_id || node.state->announcement.capabilities.shard_loaded) {
        return;
    }
    node.state->announcement.capabilities.shard_loaded = true;
    node.request_announcement();
}

// A shard that is loaded or whose file is on disk is loaded from there; any other is fetched from
// other nodes. Both ways end in note_loaded and the same result fields, so the asker cannot tell
// them apart.
asio::awaitable<CommandResponse> load_shard(std::shared_ptr<ShardNode> node,
                                            const Command& command) {
    const auto shard =
        static_cast<std::uint32_t>(command.params.at("shard_id").get<std::uint64_t>());
    ShardNodeState& state = *node->state;
    std::error_code error;
    // The error_code form of exists does not throw. If the check itself fails, the file counts as
    // absent and the shard is fetched.
    if (state.is_shard_loaded(shard) ||
        fs::exists(state.shards_dir / shard_file_name(shard), error)) {
        // A file that is present but does not load ends the command with that error; there is no
        // fall back to fetching.
        auto loaded = state.load_shard_file(shard);
        if (!loaded) co_return error_for(*node, command, loaded.error());
        note_loaded(*node, shard);
        co_return success_for(*node, command, loaded_result(shard, *loaded));
    }
    // fetch also loads the file it gets, so only the announcement is left to do here.
    auto fetched = co_await node->exchange->fetch(node, shard);
    if (!fetched) co_return error_for(*node, command, fetched.error());
    note_loaded(*node, shard);
    co_return success_for(*node, command, loaded_result(shard, *fetched));
}

// One generation: the model chosen, llama-cli run on the worker pool within the request's time.
struct Generation {
    std::string output;
    std::string model;
    // Measured from before the job is handed to the pool until its result is back, so time spent
    // waiting for a free worker counts too.
    double latency_ms = 0;
};

// Shared by ai_inference and llama_fragment. Each check returns early with a text error, so
// nothing reaches the pool unless the request is valid, a model file is chosen and llama-cli is
// found. Each caller wraps the text in its own kind of error response.
asio::awaitable<std::expected<Generation, std::string>> generate(
    std::shared_ptr<ShardNode> node, const AIInferenceRequest& request) {
    if (auto valid = request.validate(); !valid) co_return std::unexpected(valid.error());
    const std::array<fs::path, 2> allowed = {node->state->shards_dir, model_cache_dir};
    // Stays empty until the own shard is loaded, so choose_model_file is not offered a file that
    // may be missing or still on its way.
    std::optional<fs::path> own_shard_file;
    if (node->state->announcement.capabilities.shard_loaded) {
        own_shard_file = node->state->shards_dir / shard_file_name(node->state->shard_id);
    }
    auto model = choose_model_file(request, allowed, own_shard_file);
    if (!model) co_return std::unexpected(model.error().to_string());
    const auto program = find_llama_cli();
    if (!program) {
        co_return std::unexpected(ShardError(shard_errors::LlamaCliNotFound{}).to_string());
    }
    const auto limit = inference_time_limit(request.timeout_seconds);
    const auto started = std::chrono::steady_clock::now();
    // Everything is captured by value because the job runs on another thread. The defaults replace
    // only settings left out: a request with temperature 0 keeps 0, and one without it gets 0.7.
    auto job = [program = *program, model = *model, prompt = prompt_text(request.input_data),
                max_tokens = request.max_tokens.value_or(default_max_tokens),
                temperature = request.temperature.value_or(default_temperature),
                top_p = request.top_p.value_or(default_top_p), limit] {
        return run_llama_cli(program, model, prompt, max_tokens, temperature, top_p, std::nullopt,
                             std::chrono::milliseconds(limit));
    };
    auto run = co_await node->pool.run(std::move(job));
    // Two layers can fail: the outer one when the pool did not take the job, the inner one when
    // run_llama_cli itself reports an error. The inner value may be read only after the outer
    // check.
    if (!run) co_return std::unexpected(ShardError(shard_errors::NodeBusy{}).to_string());
    if (!*run) co_return std::unexpected(std::move(run->error()));
    const std::chrono::duration<double, std::milli> took =
        std::chrono::steady_clock::now() - started;
    Generation generation;
    generation.output = std::move(**run);
    generation.model = utf8::decode_lossy(model->native());
    generation.latency_ms = took.count();
    co_return generation;
}

// Failures are answered with create_ai_inference_error_response, not error_for, so success and
// failure both use the inference form of response.
asio::awaitable<CommandResponse> ai_inference(std::shared_ptr<ShardNode> node,
                                              const Command& command) {
    auto request = AIInferenceRequest::from_command(command);
    if (!request) co_return create_ai_inference_error_response(command, request.error());
    auto generated = co_await generate(node, *request);
    if (!generated) co_return create_ai_inference_error_response(command, generated.error());
    // tokens_used is an estimate made from the output text, not a count from llama-cli, and model
    // repeats the name asked for, not the path of the file used.
    const json::Value result = {
        {"output", generated->output},
        {"tokens_used", estimate_tokens(generated->output)},
        {"model", request->model_name},
        {"latency_ms", generated->latency_ms},
    };
    co_return create_ai_inference_response(command, result);
}

// A fragment of a larger job: the same generation on the fragment's input, answered with the
// fields a coordinator merges (job_id, fragment_id, fragment_index, output, tokens_generated,
// processing_time_ms).
asio::awaitable<CommandResponse> llama_fragment(std::shared_ptr<ShardNode> node,
                                                const Command& command) {
    const json::Value* job_id = json::find(command.params, "job_id");
    const json::Value* index = json::find(command.params, "fragment_index");
    if (job_id == nullptr || !job_id->is_string()) {
        co_return error_for(*node, command, shard_errors::MissingParameter{"job_id"});
    }
    // A wrong type is reported just like an absent parameter: a fragment_index of -1, 1.5 or "2"
    // is answered with MissingParameter, and 0 is accepted.
    if (index == nullptr || json::number_kind(*index) != json::NumberKind::NonNegativeInteger) {
        co_return error_for(*node, command, shard_errors::MissingParameter{"fragment_index"});
    }
    // Only the copy gets the other task type, so that it can be read as an inference request. The
    // responses are still built from the original command.
    Command as_inference = command;
    as_inference.params["task_type"] = "ai_inference";
    auto request = AIInferenceRequest::from_command(as_inference);
    if (!request) co_return error_for(*node, command, request.error());
    auto generated = co_await generate(node, *request);
    if (!generated) co_return error_for(*node, command, generated.error());
    // job_id and fragment_index go back exactly as they came in, so a coordinator can match the
    // answer to its fragment.
    json::Map result = {
        {"job_id", *job_id},
        {"fragment_index", *index},
        {"output", generated->output},
        {"tokens_generated", estimate_tokens(generated->output)},
        {"processing_time_ms", generated->latency_ms},
    };
    // fragment_id is optional and not checked: whatever value was sent is returned, and without
    // one the field is left out.
    if (const json::Value* id = json::find(command.params, "fragment_id"))
        result["fragment_id"] = *id;
    co_return success_for(*node, command, std::move(result));
}

// Validates the command, then picks the function by name and, for EXECUTE_TASK, by task type. The
// handlers take the command by reference, so it must outlive their waits; answer_command's frame
// holds it.
asio::awaitable<CommandResponse> carry_out(std::shared_ptr<ShardNode> node,
                                           const Command& command) {
    // Has to come first: the code after it reads parameters with at() and get_ref, which throw
    // when one is missing or of another type.
    if (auto valid = validate_command(command); !valid) {
        co_return error_for(*node, command, valid.error().to_string());
    }
    if (command.command == commands::get_capabilities)
        co_return co_await get_capabilities(node, command);
    if (command.command == commands::load_shard) co_return co_await load_shard(node, command);
    if (command.command == commands::execute_task) {
        const auto& task = command.params.at("task_type").get_ref<const std::string&>();
        if (task == "ai_inference") co_return co_await ai_inference(node, command);
        // Every task type other than ai_inference that passes validation ends up here, so a new
        // type accepted there needs its own branch above.
        co_return co_await llama_fragment(node, command);
    }
    co_return error_for(*node, command, shard_errors::UnsupportedCommand{command.command});
}

}  // namespace

// Takes the command by value so that it lives in this coroutine's frame while carry_out and its
// handlers refer to it across their waits.
asio::awaitable<CommandResponse> answer_command(std::shared_ptr<ShardNode> node, Command command) {
    // A command that comes before the state exists is refused and not counted, as the counters are
    // part of that state.
    if (!node->state) {
        co_return error_for(*node, command, shard_errors::NodeStarting{});
    }
    ShardNodeState& state = *node->state;
    // Counted before the work starts, because carry_out can suspend and let other commands in:
    // with two under way, active_requests is 2. Each increment is paired with the complete_request
    // call after the wait.
    ++state.total_requests;
    ++state.active_requests;
    state.announcement.capabilities.active_requests = state.active_requests;
    CommandResponse response = co_await carry_out(node, command);
    node->state->complete_request(response.status == ResponseStatus::Success);
    co_return response;
}

asio::awaitable<JsonMessage> answer_message(std::shared_ptr<ShardNode> node, p2p::PeerId peer,
                                            JsonMessage message) {
    auto command = Command::from_json(message.message);
    if (!command) {
        console::out(fmt::format("[COMMAND] Message from {} is not a command", peer.to_base58()));
        co_return JsonMessage::create(
            node->peer_text(),
            ShardError(shard_errors::NotACommand{command.error().to_string()}).to_string());
    }
    // Taken now because the command is moved away in the next statement, and the console lines
    // below still need its name.
    const std::string name = quoted_text(command->command);
    const CommandResponse response = co_await answer_command(node, std::move(*command));
    if (response.status == ResponseStatus::Success) {
        console::out(fmt::format("[COMMAND] {} from {}: success", name, peer.to_base58()));
    } else {
        console::out(fmt::format("[COMMAND] {} from {}: {}: {}", name, peer.to_base58(),
                                 to_string(response.status),
                                 quoted_text(response.error.value_or(""))));
    }
    // If the response cannot be written as JSON, the asker still gets a message, one that names
    // the error. The counters and the console line already reflect the command's own outcome by
    // then.
    auto text = response.to_json();
    if (!text) {
        co_return JsonMessage::create(
            node->peer_text(),
            ShardError(shard_errors::ResponseNotWritten{text.error().to_string()}).to_string());
    }
    co_return JsonMessage::create(node->peer_text(), std::move(*text));
}

}  // namespace varnel::shard_listener::detail
