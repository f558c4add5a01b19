/*
 * Pins the JSON text of Command and CommandResponse in both directions. Records with fixed ids and
 * times are written and compared character for character, and different accepted spellings of one
 * record must read back as equal values. Rejected texts are compared by their full error message,
 * with its line and column. Values that come from the clock are checked against readings taken
 * around the call.
 */
#include "varnel/command_protocol.hpp"

#include <gtest/gtest.h>

#include "varnel/unix_time.hpp"

namespace varnel {
namespace {

// to stays empty and is written as null. shard_id goes in before name, yet the exact text has name
// first, as the keys are written in sorted order.
Command fixed_command() {
    Command c;
    c.command = "LOAD_SHARD";
    c.request_id = "req-1";
    c.from = "A";
    c.timestamp = 1700000000;
    c.params = {{"shard_id", 7}, {"name", "x"}};
    return c;
}

// result and error are left empty, so a test fills in just the one its status goes with.
CommandResponse fixed_response(ResponseStatus status) {
    CommandResponse r;
    r.command = "LOAD_SHARD";
    r.request_id = "req-1";
    r.from = "B";
    r.to = "A";
    r.timestamp = 1700000001;
    r.status = status;
    return r;
}

TEST(Command, CreateFillsIdTimestampAndEmptyParams) {
    const auto before = unix_seconds_now();
    const auto before_ns = unix_nanos_now();
    const Command c = Command::create(std::string(commands::get_capabilities), "A", std::nullopt);
    const auto after = unix_seconds_now();
    ASSERT_TRUE(c.request_id.starts_with("req-"));
    // Skips the 4 characters of "req-"; the rest must be a plain decimal number without a leading
    // zero.
    const std::string digits = c.request_id.substr(4);
    ASSERT_FALSE(digits.empty());
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_NE(digits.front(), '0');
    // The number in the id must not be below the nanosecond clock read before the call. stoull
    // throws if it does not fit its type, which fails the test too.
    EXPECT_GE(std::stoull(digits), before_ns);
    EXPECT_GE(c.timestamp, before);
    EXPECT_LE(c.timestamp, after);
    // Doubled braces stand for single ones in a fmt format string. The id and timestamp are filled
    // in from c because they differ from run to run.
    EXPECT_EQ(c.to_json().value(),
              fmt::format(R"({{"command":"GET_CAPABILITIES","request_id":"{}","from":"A",)"
                          R"("to":null,"timestamp":{},"params":{{}}}})",
                          c.request_id, c.timestamp));
}

TEST(Command, WithParamReplacesAndChains) {
    const Command c = Command::create("EXECUTE_TASK", "A", "B")
                          .with_param("max_tokens", 1)
                          .with_param("task_type", "ai_inference")
                          .with_param("max_tokens", 2);
    // The second max_tokens replaces the first, so three calls leave two keys.
    EXPECT_EQ(c.params.size(), 2u);
    EXPECT_EQ(c.params.at("max_tokens"), 2);
    EXPECT_EQ(c.to, "B");
    Command d = fixed_command();
    // Called on a named command, with_param changes d itself, so its return value can be dropped.
    d.with_param("shard_id", "seven");
    EXPECT_EQ(d.params.at("shard_id"), "seven");
}

TEST(Command, ExactJsonText) {
    Command c = fixed_command();
    EXPECT_EQ(c.to_json().value(),
              R"({"command":"LOAD_SHARD","request_id":"req-1","from":"A","to":null,)"
              R"("timestamp":1700000000,"params":{"name":"x","shard_id":7}})");
    c.to = "B";
    // 7.0 keeps its fraction and 1e2 comes out as 100.0, so a number's kind survives writing
    // although its spelling may change.
    c.params = {{"n", json::Value::parse(R"([7,7.0,-1,1e2,"t\"",{"k":null}])")}};
    EXPECT_EQ(c.to_json().value(),
              R"({"command":"LOAD_SHARD","request_id":"req-1","from":"A","to":"B",)"
              R"("timestamp":1700000000,"params":{"n":[7,7.0,-1,100.0,"t\"",{"k":null}]}})");
}

TEST(CommandResponse, ExactJsonText) {
    CommandResponse success = fixed_response(ResponseStatus::Success);
    success.result = json::Map{{"ok", true}};
    CommandResponse error = fixed_response(ResponseStatus::Error);
    error.error = "no such shard";
    const std::pair<CommandResponse, std::string_view> cases[] = {
        {success,
         R"({"command":"LOAD_SHARD","request_id":"req-1","from":"B","to":"A",)"
         R"("timestamp":1700000001,"status":"success","result":{"ok":true},"error":null})"},
        {error,
         R"({"command":"LOAD_SHARD","request_id":"req-1","from":"B","to":"A",)"
         R"("timestamp":1700000001,"status":"error","result":null,"error":"no such shard"})"},
        {fixed_response(ResponseStatus::Timeout),
         R"({"command":"LOAD_SHARD","request_id":"req-1","from":"B","to":"A",)"
         R"("timestamp":1700000001,"status":"timeout","result":null,"error":null})"},
    };
    // Each response is written to the text and read back from it, so one table pins both
    // directions; an empty result or error appears as null.
    for (const auto& [response, text] : cases) {
        EXPECT_EQ(response.to_json().value(), text);
        EXPECT_EQ(CommandResponse::from_json(text).value(), response) << text;
    }
}

TEST(CommandResponse, FactoriesSetStatusAndTimestamp) {
    const auto before = unix_seconds_now();
    const auto ok = CommandResponse::make_success("C", "req-9", "B", "A", {{"v", 1}});
    const auto bad = CommandResponse::make_error("C", "req-9", "B", "A", "failed");
    const auto after = unix_seconds_now();
    EXPECT_EQ(ok.status, ResponseStatus::Success);
    EXPECT_EQ(ok.result, (json::Map{{"v", 1}}));
    EXPECT_EQ(ok.error, std::nullopt);
    EXPECT_EQ(bad.status, ResponseStatus::Error);
    EXPECT_EQ(bad.result, std::nullopt);
    EXPECT_EQ(bad.error, "failed");
    // The time bounds include both ends, because the clock counts whole seconds and may well not
    // move during the test.
    for (const auto* r : {&ok, &bad}) {
        EXPECT_EQ(r->command, "C");
        EXPECT_EQ(r->request_id, "req-9");
        EXPECT_EQ(r->from, "B");
        EXPECT_EQ(r->to, "A");
        EXPECT_GE(r->timestamp, before);
        EXPECT_LE(r->timestamp, after);
    }
    EXPECT_EQ(to_string(ResponseStatus::Timeout), "timeout");
}

TEST(Command, ReadsAcceptedForms) {
    // The same command in four spellings: to left out, fields in another order with an unknown
    // extra one, an array that holds the values by position, and white space around the object.
    const std::string_view texts[] = {
        R"({"command":"LOAD_SHARD","request_id":"req-1","from":"A","timestamp":1700000000,)"
        R"("params":{"shard_id":7,"name":"x"}})",
        R"({"params":{"name":"x","shard_id":7},"to":null,"extra":[1,[2]],"timestamp":1700000000,)"
        R"("from":"A","request_id":"req-1","command":"LOAD_SHARD"})",
        R"(["LOAD_SHARD","req-1","A",null,1700000000,{"shard_id":7,"name":"x"}])",
        " {\"command\":\"LOAD_SHARD\",\"request_id\":\"req-1\",\"from\":\"A\",\"to\":null,"
        "\"timestamp\":1700000000,\"params\":{\"shard_id\":7,\"name\":\"x\"}}\n",
    };
    for (const auto text : texts) {
        auto c = Command::from_json(text);
        ASSERT_TRUE(c) << text << "\n" << c.error().to_string();
        EXPECT_EQ(*c, fixed_command()) << text;
        EXPECT_EQ(c->to_json().value(), fixed_command().to_json().value());
    }
    // Number kinds survive in params.
    auto c = Command::from_json(
        R"({"command":"X","request_id":"r","from":"A","timestamp":1,"params":{"a":7,"b":7.0,"c":-1,"d":1e2}})");
    ASSERT_TRUE(c);
    EXPECT_EQ(json::number_kind(c->params.at("a")), json::NumberKind::NonNegativeInteger);
    EXPECT_EQ(json::number_kind(c->params.at("b")), json::NumberKind::Fraction);
    EXPECT_EQ(json::number_kind(c->params.at("c")), json::NumberKind::NegativeInteger);
    // 1e2 is whole in value but counts as a fraction because of its exponent: the spelling decides
    // the kind.
    EXPECT_EQ(json::number_kind(c->params.at("d")), json::NumberKind::Fraction);
}

TEST(CommandResponse, ReadsAcceptedForms) {
    // A status may also come as an object with the variant name as its one key and null as its
    // value, as in {"error":null}. result and error may be missing or null, and the unknown field
    // more is skipped.
    const std::pair<std::string_view, ResponseStatus> cases[] = {
        {R"({"command":"LOAD_SHARD","request_id":"req-1","from":"B","to":"A",)"
         R"("timestamp":1700000001,"status":"timeout"})",
         ResponseStatus::Timeout},
        {R"({"status":{"error":null},"timestamp":1700000001,"to":"A","from":"B",)"
         R"("request_id":"req-1","command":"LOAD_SHARD","result":null,"more":{}})",
         ResponseStatus::Error},
        {R"(["LOAD_SHARD","req-1","B","A",1700000001,"success",null,null])",
         ResponseStatus::Success},
    };
    for (const auto& [text, status] : cases) {
        auto r = CommandResponse::from_json(text);
        ASSERT_TRUE(r) << text << "\n" << r.error().to_string();
        EXPECT_EQ(*r, fixed_response(status)) << text;
    }
}

TEST(CommandProtocol, RejectsBadText) {
    // This head has 56 characters and the "timestamp": key takes 12 more, so its value starts at
    // column 69. For a value of the wrong type the reported position is the value's first
    // character.
    const std::string_view command_head =
        R"({"command":"LOAD_SHARD","request_id":"req-1","from":"A",)";
    // There is no to in this head. A response requires that field, so the first response case,
    // which does not add it, must fail.
    const std::string_view response_head =
        R"({"command":"LOAD_SHARD","request_id":"req-1","from":"B",)";
    struct Case {
        // Chooses the reader: true for Command, false for CommandResponse.
        bool is_command;
        std::string text;
        std::string_view error;
    };
    const auto cmd = [&](std::string_view tail) {
        return std::string(command_head) + std::string(tail);
    };
    const auto rsp = [&](std::string_view tail) {
        return std::string(response_head) + std::string(tail);
    };
    // 18446744073709551616 is 2^64, one more than 64 bits hold, and is reported as a number with
    // fraction or exponent instead of an integer. A missing field points to the start of the text,
    // a duplicate to its second key (column 83 for from), and text after the object to its first
    // character. In the array form the surplus ninth value is the one reported, at column 53.
    const Case cases[] = {
        {true, cmd(R"("timestamp":1})"), "missing field `params` at line 1 column 1"},
        {true, cmd(R"("timestamp":1.5,"params":{}})"),
         "invalid type for field `timestamp`: expected non-negative integer, found number with "
         "fraction or exponent at line 1 column 69"},
        {true, cmd(R"("timestamp":-1,"params":{}})"),
         "invalid type for field `timestamp`: expected non-negative integer, found negative "
         "integer at line 1 column 69"},
        {true, cmd(R"("timestamp":"1","params":{}})"),
         "invalid type for field `timestamp`: expected non-negative integer, found string at line "
         "1 column 69"},
        {true, cmd(R"("timestamp":18446744073709551616,"params":{}})"),
         "invalid type for field `timestamp`: expected non-negative integer, found number with "
         "fraction or exponent at line 1 column 69"},
        {true, cmd(R"("timestamp":1e400,"params":{}})"), "number out of range at line 1 column 69"},
        {true, cmd(R"("timestamp":1,"params":[]})"),
         "invalid type for field `params`: expected object, found array at line 1 column 80"},
        {true, cmd(R"("timestamp":1,"params":{},"from":"C"})"),
         "duplicate field `from` at line 1 column 83"},
        {true, cmd(R"("timestamp":1,"params":{"a":1,"a":2}})"),
         "duplicate key `a` in field `params` at line 1 column 87"},
        {true, cmd(R"("to":5,"timestamp":1,"params":{}})"),
         "invalid type for field `to`: expected string, found non-negative integer at line 1 "
         "column 62"},
        {true, cmd(R"("timestamp":1,"params":{}} {})"), "trailing characters at line 1 column 84"},
        {true, R"(["LOAD_SHARD","req-1","A",null,1])",
         "missing field `params` (the array form has 5 elements) at line 1 column 1"},
        {true, "LOAD_SHARD", "expected value at line 1 column 1"},
        {false, rsp(R"("timestamp":1,"status":"success"})"),
         "missing field `to` at line 1 column 1"},
        {false, rsp(R"("to":"A","timestamp":1,"status":"TIMEOUT"})"),
         "unknown variant `TIMEOUT` for field `status`, expected one of `success`, `error`, "
         "`timeout` at line 1 column 89"},
        {false, rsp(R"("to":"A","timestamp":1,"status":{"timeout":1}})"),
         "invalid type for field `status`: expected string, found object at line 1 column 89"},
        {false, rsp(R"("to":"A","timestamp":1,"status":"success","result":[]})"),
         "invalid type for field `result`: expected object, found array at line 1 column 108"},
        {false, rsp(R"("to":"A","timestamp":1,"status":"error","error":{}})"),
         "invalid type for field `error`: expected string, found object at line 1 column 105"},
        {false, R"(["LOAD_SHARD","req-1","B","A",1,"success",null,null,null])",
         "the array form has 9 elements, expected 8 at line 1 column 53"},
    };
    for (const auto& c : cases) {
        // error() is read without a check, so each text in the table must be one that its reader
        // refuses.
        const auto error = c.is_command ? Command::from_json(c.text).error().to_string()
                                        : CommandResponse::from_json(c.text).error().to_string();
        EXPECT_EQ(error, c.error) << c.text;
    }
}

}  // namespace
}  // namespace varnel
