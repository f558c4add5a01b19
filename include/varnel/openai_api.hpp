// The OpenAI-compatible HTTP API of the gateway, without the HTTP: reading the bodies of
// POST /v1/chat/completions and POST /v1/completions, turning them into a prompt for a node,
// and writing the answers (whole, or as server-sent events in the chunk format), the model list
// and errors in the shapes the OpenAI SDKs read.
//
// Only the fields a node can honour are read (`model`, `messages` or `prompt`, `max_tokens`,
// `temperature`, `top_p`, `stream`); other fields are accepted and ignored, as OpenAI-compatible
// servers do. Answer texts that are not valid UTF-8 are written with U+FFFD in place of the bad
// bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::openai {

enum class Endpoint { ChatCompletions, Completions };

struct ChatMessage {
    std::string role;     // "system", "user", "assistant" or "tool"
    std::string content;  // a text, or the texts of an array of {"type":"text","text":…} parts
};

// What the gateway takes from a request body.
struct CompletionRequest {
    std::string model;
    std::vector<ChatMessage> messages;  // chat completions
    std::string prompt;                 // completions
    std::optional<std::uint32_t> max_tokens;
    std::optional<double> temperature;  // 0 to 2
    std::optional<double> top_p;        // 0 to 1
    bool stream = false;
};

// An error answer: its HTTP status and the body {"error":{"message","type","param","code"}}.
struct ApiError {
    int status = 400;
    std::string type = "invalid_request_error";
    std::string message;
    std::optional<std::string> param;
    std::optional<std::string> code;

    static ApiError bad_request(std::string message, std::optional<std::string> param = {});
    static ApiError unknown_model(std::string_view model);  // 404 model_not_found
    static ApiError unauthorized();                         // 401 invalid_api_key
    static ApiError no_node(std::string message);           // 503
    static ApiError timeout(std::string message);           // 504
    static ApiError upstream(std::string message);          // 502: a node answered an error

    std::string body() const;
};

// Reads a request body of `endpoint`; a 400 error naming the field for anything it cannot use.
std::expected<CompletionRequest, ApiError> parse_request(Endpoint endpoint, std::string_view body);

// The text given to the node: a completion's prompt as it stands; chat messages as
// "{role}: {content}" lines followed by "assistant:", so a plain text model continues as the
// assistant.
std::string prompt_text(const CompletionRequest& request, Endpoint endpoint);

// One finished answer.
struct Completion {
    std::string id;  // "chatcmpl-…" or "cmpl-…"
    std::string model;
    std::uint64_t created = 0;  // seconds since the Unix epoch
    std::string text;
    std::uint32_t prompt_tokens = 0;
    std::uint32_t completion_tokens = 0;
};

// The response body of a whole answer (chat.completion or text_completion).
std::string response_body(Endpoint endpoint, const Completion& completion);

// The server-sent events of a streamed answer: for chat, a chunk with the assistant role, chunks
// of the text (at most `chunk_bytes` each, cut at character boundaries), a last chunk with
// finish_reason "stop"; for completions, text chunks and the last one; then "data: [DONE]".
std::string stream_events(Endpoint endpoint, const Completion& completion,
                          std::size_t chunk_bytes = 256);

// GET /v1/models: {"object":"list","data":[{"id","object":"model","created","owned_by"}…]}.
std::string models_body(const std::vector<std::string>& models, std::uint64_t created);

}  // namespace varnel::openai
