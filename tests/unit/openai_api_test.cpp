/*
 * Checks both ends of the OpenAI-style API: JSON bodies going in and JSON answers coming out.
 * parse_request turns the body of a chat or plain completion call into one request type, or into
 * an error that knows its HTTP status and the offending field, and prompt_text then flattens the
 * request into model input. In the other direction a Completion is rendered as a single body or as
 * a stream of events. The Endpoint passed to each step selects the shape, so one request needs the
 * same value throughout.
 */
#include "varnel/openai_api.hpp"

#include <gtest/gtest.h>

#include "varnel/json.hpp"

namespace varnel::openai {
namespace {

using json::Value;

TEST(OpenAiRequest, ReadsTheFieldsANodeCanHonour) {
    // The second message gives its content as a list of text parts, which are joined with a
    // newline into "Hello\nthere". top_p is written as the integer 1 and must still be read as
    // 1.0.
    auto chat = parse_request(Endpoint::ChatCompletions, R"({"model":"llama-8b","messages":[
        {"role":"system","content":"Be brief."},
        {"role":"user","content":[{"type":"text","text":"Hello"},{"type":"text","text":"there"}]}],
        "max_tokens":32,"temperature":0.2,"top_p":1,"stream":true,"n":1,"user":"x"})");
    ASSERT_TRUE(chat) << chat.error().message;
    EXPECT_EQ(chat->model, "llama-8b");
    ASSERT_EQ(chat->messages.size(), 2u);
    EXPECT_EQ(chat->messages[1].content, "Hello\nthere");
    EXPECT_EQ(chat->max_tokens, 32u);
    EXPECT_EQ(chat->temperature, 0.2);
    EXPECT_EQ(chat->top_p, 1.0);
    EXPECT_TRUE(chat->stream);
    // Each message becomes a "role: content" line, and the text ends in an open "assistant:" for
    // the model to continue from.
    EXPECT_EQ(prompt_text(*chat, Endpoint::ChatCompletions),
              "system: Be brief.\nuser: Hello\nthere\nassistant:");

    // The prompt here is a list holding one string, and it reaches the model unchanged, with no
    // role labels.
    auto completion = parse_request(Endpoint::Completions, R"({"model":"m","prompt":["Once"]})");
    ASSERT_TRUE(completion) << completion.error().message;
    EXPECT_EQ(prompt_text(*completion, Endpoint::Completions), "Once");
    EXPECT_FALSE(completion->stream);
    // A missing max_tokens stays empty instead of turning into a number, so a caller can tell "not
    // given" from a chosen limit.
    EXPECT_FALSE(completion->max_tokens);
}

// Each body has one fault, and the error must name the closest field: a message without a role is
// reported as messages[0], an unknown role as messages[0].role. Values aren't converted, so top_p
// "1" and stream "yes" are refused, and max_tokens must be a whole number above zero.
TEST(OpenAiRequest, RefusesWhatItCannotUseNamingTheField) {
    const struct {
        Endpoint endpoint;
        const char* body;
        const char* param;  // "" for none
    } cases[] = {
        {Endpoint::ChatCompletions, "not json", ""},
        {Endpoint::ChatCompletions, "[]", ""},
        {Endpoint::ChatCompletions, R"({"messages":[{"role":"user","content":"x"}]})", "model"},
        {Endpoint::ChatCompletions, R"({"model":"","messages":[{"role":"user","content":"x"}]})",
         "model"},
        {Endpoint::ChatCompletions, R"({"model":"m"})", "messages"},
        {Endpoint::ChatCompletions, R"({"model":"m","messages":[]})", "messages"},
        {Endpoint::ChatCompletions, R"({"model":"m","messages":[{"content":"x"}]})", "messages[0]"},
        {Endpoint::ChatCompletions, R"({"model":"m","messages":[{"role":"wizard","content":"x"}]})",
         "messages[0].role"},
        {Endpoint::ChatCompletions,
         R"({"model":"m","messages":[{"role":"user","content":[{"type":"image_url"}]}]})",
         "messages[0].content"},
        {Endpoint::ChatCompletions,
         R"({"model":"m","messages":[{"role":"user","content":"x"}],"max_tokens":0})",
         "max_tokens"},
        {Endpoint::ChatCompletions,
         R"({"model":"m","messages":[{"role":"user","content":"x"}],"max_tokens":-3})",
         "max_tokens"},
        {Endpoint::ChatCompletions,
         R"({"model":"m","messages":[{"role":"user","content":"x"}],"max_tokens":2.5})",
         "max_tokens"},
        {Endpoint::ChatCompletions,
         R"({"model":"m","messages":[{"role":"user","content":"x"}],"temperature":3})",
         "temperature"},
        {Endpoint::ChatCompletions,
         R"({"model":"m","messages":[{"role":"user","content":"x"}],"top_p":"1"})", "top_p"},
        {Endpoint::ChatCompletions,
         R"({"model":"m","messages":[{"role":"user","content":"x"}],"stream":"yes"})", "stream"},
        {Endpoint::Completions, R"({"model":"m"})", "prompt"},
        {Endpoint::Completions, R"({"model":"m","prompt":[1,2,3]})", "prompt"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_request(c.endpoint, c.body);
        // This has to stop the test, since error() may be read only when parsing failed. The body
        // is printed to identify the row.
        ASSERT_FALSE(parsed) << c.body;
        EXPECT_EQ(parsed.error().status, 400) << c.body;
        // An absent field name is folded into "", which is how the table marks errors that concern
        // the body as a whole.
        EXPECT_EQ(parsed.error().param.value_or(""), c.param) << c.body;
        auto body = Value::parse(parsed.error().body());
        EXPECT_EQ(body["error"]["type"], "invalid_request_error") << c.body;
        EXPECT_FALSE(body["error"]["message"].get<std::string>().empty()) << c.body;
    }
}

// The é takes two bytes in UTF-8, which gives the streaming test a character that a careless split
// would break.
Completion sample() {
    return Completion{.id = "chatcmpl-1",
                      .model = "m",
                      .created = 1700000000,
                      .text = "Hé, world",
                      .prompt_tokens = 3,
                      .completion_tokens = 4};
}

TEST(OpenAiResponse, WholeAnswersInTheShapesTheSdksRead) {
    auto chat = Value::parse(response_body(Endpoint::ChatCompletions, sample()));
    EXPECT_EQ(chat["object"], "chat.completion");
    EXPECT_EQ(chat["choices"][0]["message"]["role"], "assistant");
    EXPECT_EQ(chat["choices"][0]["message"]["content"], "Hé, world");
    EXPECT_EQ(chat["choices"][0]["finish_reason"], "stop");
    // The total is derived from the sample's counts: 3 prompt tokens plus 4 completion tokens make
    // 7.
    EXPECT_EQ(chat["usage"]["total_tokens"], 7);
    auto text = Value::parse(response_body(Endpoint::Completions, sample()));
    EXPECT_EQ(text["object"], "text_completion");
    EXPECT_EQ(text["choices"][0]["text"], "Hé, world");
    auto models = Value::parse(models_body({"a", "b"}, 5));
    EXPECT_EQ(models["data"][1]["id"], "b");
    EXPECT_EQ(models["data"][0]["object"], "model");
}

TEST(OpenAiResponse, StreamedAnswersAreChunksEndingInDone) {
    // The text is 10 bytes long and é fills the second and third, so cutting after every second
    // byte would split it.
    const std::string events = stream_events(Endpoint::ChatCompletions, sample(), 2);
    std::vector<Value> chunks;
    std::size_t at = 0;
    bool done = false;
    while (at < events.size()) {
        const auto end = events.find("\n\n", at);
        // Every event must end in a blank line. Without this stop a missing one would make end + 2
        // wrap round to 1, and the loop would start over.
        ASSERT_NE(end, std::string::npos);
        const std::string line = events.substr(at, end - at);
        ASSERT_EQ(line.rfind("data: ", 0), 0u) << line;
        if (line == "data: [DONE]") {
            done = true;
        } else {
            ASSERT_FALSE(done) << "a chunk after [DONE]";
            // The 6 skips the "data: " prefix checked above and leaves the JSON alone.
            chunks.push_back(Value::parse(line.substr(6)));
        }
        at = end + 2;
    }
    ASSERT_TRUE(done);
    // Three is the least possible: one chunk opening with the role, one with text and one with the
    // finish reason.
    ASSERT_GE(chunks.size(), 3u);
    EXPECT_EQ(chunks.front()["choices"][0]["delta"]["role"], "assistant");
    std::string text;
    for (const auto& c : chunks) {
        EXPECT_EQ(c["object"], "chat.completion.chunk");
        // Chunks without content are passed over, because the first may carry only the role and
        // the last only the finish reason.
        if (c["choices"][0]["delta"].contains("content"))
            text += c["choices"][0]["delta"]["content"].get<std::string>();
    }
    EXPECT_EQ(text, "Hé, world");  // the two-byte é is never cut in half
    EXPECT_EQ(chunks.back()["choices"][0]["finish_reason"], "stop");
}

}  // namespace
}  // namespace varnel::openai
