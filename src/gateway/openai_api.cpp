/*
 * Turns HTTP request bodies in the OpenAI wire format into CompletionRequest values and finished
 * completions back into JSON. parse_request() checks a body field by field and stops at the first
 * problem, which comes back as an ApiError holding the HTTP status and the fields of the error
 * object. prompt_text() then flattens the request into the one string that a node gets. On the way
 * back a Completion becomes either one JSON body through response_body() or a ready-made run of
 * server-sent events through stream_events(). The functions share no state; the Endpoint argument
 * selects the chat or the plain text format and has to be the same in each call for one request.
 */
#include "varnel/openai_api.hpp"

#include <fmt/format.h>

#include "varnel/json.hpp"
#include "varnel/utf8.hpp"

namespace varnel::openai {
namespace {

using json::Value;

// Compact output with non-ASCII text left as it is. The replace handler puts U+FFFD in place of
// invalid UTF-8; the default handler would throw as soon as a node's text held a broken byte.
std::string dump(const Value& value) {
    return value.dump(-1, ' ', false, Value::error_handler_t::replace);
}

// Names a whole response only. Streamed chat chunks carry another name, which chunk() sets itself,
// while plain completions use text_completion in both cases.
const char* object_name(Endpoint endpoint) {
    return endpoint == Endpoint::ChatCompletions ? "chat.completion" : "text_completion";
}

// A text, or the texts of an array of content parts joined by line feeds.
std::expected<std::string, ApiError> content_text(const Value& content, const std::string& param) {
    if (content.is_string()) return content.get<std::string>();
    if (!content.is_array()) {
        return std::unexpected(
            ApiError::bad_request("content must be a string or an array of parts", param));
    }
    std::string text;
    for (const auto& part : content) {
        // A part that is not an object gets end() here, and the condition below tests is_object()
        // and end() before it dereferences the iterator. The contains() test likewise has to
        // precede part["text"], because operator[] on a const object requires the key to exist.
        const auto type = part.is_object() ? part.find("type") : part.end();
        if (!part.is_object() || type == part.end() || *type != "text" || !part.contains("text") ||
            !part["text"].is_string()) {
            return std::unexpected(
                ApiError::bad_request("only text content parts are supported", param));
        }
        // The separator depends on the text collected so far, so leading empty parts leave no line
        // feed: "", "a" gives "a", whereas "a", "", "b" gives "a", two line feeds and "b".
        if (!text.empty()) text += '\n';
        text += part["text"].get<std::string>();
    }
    return text;
}

// Has three outcomes: an error, an empty optional for an absent or null field, and the number. The
// caller can thus tell "not given" from a given 0.
std::expected<std::optional<double>, ApiError> number_in(const Value& body, const char* name,
                                                         double low, double high) {
    const auto it = body.find(name);
    if (it == body.end() || it->is_null()) return std::nullopt;
    if (!it->is_number()) {
        return std::unexpected(
            ApiError::bad_request(fmt::format("{} must be a number", name), name));
    }
    const double value = it->get<double>();
    // Both bounds are allowed. The negated form also rejects NaN, for which each comparison is
    // false.
    if (!(value >= low && value <= high)) {
        return std::unexpected(ApiError::bad_request(
            fmt::format("{} must be between {} and {}", name, low, high), name));
    }
    return value;
}

// The UTF-8 pieces of `text`, each at most `size` bytes unless one character is longer.
std::vector<std::string_view> pieces(std::string_view text, std::size_t size) {
    // The views point into the caller's text, which must outlive them.
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < text.size()) {
        // With "aé" (3 bytes) and size 2 the cut at 2 falls inside the é and moves back to 1,
        // giving "a" and then "é".
        std::size_t end = utf8::boundary_at_or_before(text, std::min(text.size(), at + size));
        // The character at this position is longer than size, so moving back made no progress.
        // Taking the whole character keeps the loop advancing: with size 1 the é above still goes
        // out as one piece of 2 bytes.
        if (end <= at) end = utf8::boundary_at_or_after(text, at + 1);
        out.push_back(text.substr(at, end - at));
        at = end;
    }
    return out;
}

// Wraps one choice in the envelope of a stream chunk. The id, created and model come from the same
// Completion for each chunk, so a client can tell that the chunks belong together.
Value chunk(Endpoint endpoint, const Completion& c, Value choice) {
    Value v = Value::object();
    v["id"] = c.id;
    v["object"] =
        endpoint == Endpoint::ChatCompletions ? "chat.completion.chunk" : "text_completion";
    v["created"] = c.created;
    v["model"] = c.model;
    choice["index"] = 0;
    v["choices"] = Value::array({std::move(choice)});
    return v;
}

// The blank line ends a server-sent event. The payload stays on a single data line because compact
// JSON escapes line feeds inside strings.
std::string event(const Value& value) {
    return "data: " + dump(value) + "\n\n";
}

}  // namespace

// param is the path of the offending field, such as "messages[2].role", and is left out when the
// body as a whole is at fault. The code stays empty, which body() writes as null.
ApiError ApiError::bad_request(std::string message, std::optional<std::string> param) {
    return ApiError{400, "invalid_request_error", std::move(message), std::move(param),
                    std::nullopt};
}
ApiError ApiError::unknown_model(std::string_view model) {
    return ApiError{
        404, "invalid_request_error",
        fmt::format("The model '{}' does not exist or no node of the cluster serves it", model),
        std::string("model"), std::string("model_not_found")};
}
ApiError ApiError::unauthorized() {
    return ApiError{401, "invalid_request_error", "Incorrect API key provided", std::nullopt,
                    std::string("invalid_api_key")};
}
ApiError ApiError::no_node(std::string message) {
    return ApiError{503, "server_error", std::move(message), std::nullopt,
                    std::string("no_node_available")};
}
ApiError ApiError::timeout(std::string message) {
    return ApiError{504, "server_error", std::move(message), std::nullopt, std::string("timeout")};
}
// For a node that was reached but gave no usable result, as opposed to no_node() with 503 and
// timeout() with 504.
ApiError ApiError::upstream(std::string message) {
    return ApiError{502, "server_error", std::move(message), std::nullopt,
                    std::string("node_error")};
}

// param and code are written even when they are unset, as null, so the error object has the same
// four keys in each case.
std::string ApiError::body() const {
    Value error = Value::object();
    error["message"] = message;
    error["type"] = type;
    error["param"] = param ? Value(*param) : Value();
    error["code"] = code ? Value(*code) : Value();
    Value v = Value::object();
    v["error"] = std::move(error);
    return dump(v);
}

// Checks run in a fixed order: JSON syntax, model, messages or prompt, then the options. A body
// with several mistakes therefore reports only the first. Fields that are not looked up here are
// ignored.
std::expected<CompletionRequest, ApiError> parse_request(Endpoint endpoint, std::string_view body) {
    auto node = json::parse(body);
    if (!node) {
        return std::unexpected(ApiError::bad_request(
            fmt::format("The request body is not valid JSON: {}", node.error().to_string())));
    }
    // A second step that can fail by itself: the parse tree may be sound and still not convert to
    // a Value.
    auto parsed = json::to_value(*node);
    if (!parsed) return std::unexpected(ApiError::bad_request(parsed.error().to_string()));
    const Value& v = *parsed;
    if (!v.is_object())
        return std::unexpected(ApiError::bad_request("The request body must be a JSON object"));

    CompletionRequest request;
    const auto model = v.find("model");
    if (model == v.end() || !model->is_string() || model->get<std::string>().empty()) {
        return std::unexpected(
            ApiError::bad_request("model is required (a non-empty string)", "model"));
    }
    request.model = model->get<std::string>();

    if (endpoint == Endpoint::ChatCompletions) {
        const auto messages = v.find("messages");
        if (messages == v.end() || !messages->is_array() || messages->empty()) {
            return std::unexpected(
                ApiError::bad_request("messages is required (a non-empty array)", "messages"));
        }
        for (std::size_t i = 0; i < messages->size(); ++i) {
            const Value& m = (*messages)[i];
            const std::string param = fmt::format("messages[{}]", i);
            if (!m.is_object() || !m.contains("role") || !m["role"].is_string()) {
                return std::unexpected(ApiError::bad_request("each message needs a role", param));
            }
            const std::string role = m["role"].get<std::string>();
            if (role != "system" && role != "user" && role != "assistant" && role != "tool" &&
                role != "developer") {
                return std::unexpected(ApiError::bad_request(
                    fmt::format("unknown role {}", quoted_text(role)), param + ".role"));
            }
            std::string content;
            // Missing or null content is accepted and leaves an empty string; the message keeps
            // its place in the conversation.
            if (m.contains("content") && !m["content"].is_null()) {
                auto text = content_text(m["content"], param + ".content");
                if (!text) return std::unexpected(text.error());
                content = std::move(*text);
            }
            // The developer role is folded into system here, so later code sees four roles at
            // most.
            request.messages.push_back({role == "developer" ? "system" : role, std::move(content)});
        }
    } else {
        const auto prompt = v.find("prompt");
        if (prompt == v.end() || prompt->is_null()) {
            return std::unexpected(ApiError::bad_request("prompt is required", "prompt"));
        }
        if (prompt->is_string()) {
            request.prompt = prompt->get<std::string>();
        } else if (prompt->is_array() && prompt->size() == 1 && (*prompt)[0].is_string()) {
            request.prompt = (*prompt)[0].get<std::string>();
        } else {
            return std::unexpected(ApiError::bad_request(
                "prompt must be a string (or an array of one string)", "prompt"));
        }
    }

    if (const auto it = v.find("max_tokens"); it != v.end() && !it->is_null()) {
        // is_number_unsigned() refuses negative numbers and fractions, and also a value held as
        // floating point such as 16.0. The upper limit is tested on the 64-bit value, before the
        // cast to 32 bits could cut it.
        if (!it->is_number_unsigned() || it->get<std::uint64_t>() == 0 ||
            it->get<std::uint64_t>() > 1'000'000) {
            return std::unexpected(ApiError::bad_request(
                "max_tokens must be an integer from 1 to 1000000", "max_tokens"));
        }
        request.max_tokens = static_cast<std::uint32_t>(it->get<std::uint64_t>());
    }
    auto temperature = number_in(v, "temperature", 0.0, 2.0);
    if (!temperature) return std::unexpected(temperature.error());
    // The inner optional is passed on, so an absent temperature stays unset instead of turning
    // into a default here.
    request.temperature = *temperature;
    auto top_p = number_in(v, "top_p", 0.0, 1.0);
    if (!top_p) return std::unexpected(top_p.error());
    request.top_p = *top_p;
    if (const auto it = v.find("stream"); it != v.end() && !it->is_null()) {
        if (!it->is_boolean())
            return std::unexpected(ApiError::bad_request("stream must be a boolean", "stream"));
        request.stream = it->get<bool>();
    }
    return request;
}

// A chat becomes one line per message and an open "assistant:" at the end for the model to
// continue. A system message "Be brief" and a user message "Hi" give "system: Be brief", "user:
// Hi" and "assistant:" on three lines, the last without a line feed.
std::string prompt_text(const CompletionRequest& request, Endpoint endpoint) {
    if (endpoint == Endpoint::Completions) return request.prompt;
    std::string text;
    for (const auto& m : request.messages) text += fmt::format("{}: {}\n", m.role, m.content);
    text += "assistant:";
    return text;
}

std::string response_body(Endpoint endpoint, const Completion& c) {
    Value choice = Value::object();
    choice["index"] = 0;
    if (endpoint == Endpoint::ChatCompletions) {
        // Only the shape of the choice differs between the endpoints: a message object for chat, a
        // bare text with null logprobs otherwise.
        choice["message"] = Value{{"role", "assistant"}, {"content", c.text}};
    } else {
        choice["text"] = c.text;
        choice["logprobs"] = Value();
    }
    choice["finish_reason"] = "stop";
    Value v = Value::object();
    v["id"] = c.id;
    v["object"] = object_name(endpoint);
    v["created"] = c.created;
    v["model"] = c.model;
    v["choices"] = Value::array({std::move(choice)});
    v["usage"] = Value{{"prompt_tokens", c.prompt_tokens},
                       {"completion_tokens", c.completion_tokens},
                       {"total_tokens", c.prompt_tokens + c.completion_tokens}};
    return dump(v);
}

// Builds the complete stream as one string from a finished completion. The order matters to
// clients: the role (chat only), the text pieces, a closing chunk with the finish_reason, then the
// end mark. A chat answer "hello" with chunk_bytes 2 gives the role, "he", "ll", "o", the closing
// chunk and [DONE], six events in all.
std::string stream_events(Endpoint endpoint, const Completion& c, std::size_t chunk_bytes) {
    const bool chat = endpoint == Endpoint::ChatCompletions;
    // Decoded before it is cut, since pieces() looks for character boundaries and needs valid
    // UTF-8. This local copy also keeps the views alive through the loop.
    const std::string text = utf8::decode_lossy(c.text);
    std::string out;
    if (chat) {
        out += event(chunk(endpoint, c,
                           Value{{"delta", Value{{"role", "assistant"}, {"content", ""}}},
                                 {"finish_reason", nullptr}}));
    }
    // A chunk size of 0 is treated as 1, which sends one character per event. An empty text gives
    // no pieces, so only the opening and closing events remain.
    for (std::string_view piece : pieces(text, chunk_bytes == 0 ? 1 : chunk_bytes)) {
        Value choice =
            chat ? Value{{"delta", Value{{"content", piece}}}, {"finish_reason", nullptr}}
                 : Value{{"text", piece}, {"logprobs", nullptr}, {"finish_reason", nullptr}};
        out += event(chunk(endpoint, c, std::move(choice)));
    }
    // The only chunk whose finish_reason is not null; it carries no text of its own.
    Value last = chat ? Value{{"delta", Value::object()}, {"finish_reason", "stop"}}
                      : Value{{"text", ""}, {"logprobs", nullptr}, {"finish_reason", "stop"}};
    out += event(chunk(endpoint, c, std::move(last)));
    // The end mark is a bare word and not JSON, so it cannot go through event(), which would put
    // it in quotes.
    out += "data: [DONE]\n\n";
    return out;
}

std::string models_body(const std::vector<std::string>& models, std::uint64_t created) {
    // Starts as an array so that an empty model list is written as [] and not as null.
    Value data = Value::array();
    for (const auto& model : models) {
        data.push_back(Value{
            {"id", model}, {"object", "model"}, {"created", created}, {"owned_by", "varnel"}});
    }
    return dump(Value{{"object", "list"}, {"data", std::move(data)}});
}

}  // namespace varnel::openai
