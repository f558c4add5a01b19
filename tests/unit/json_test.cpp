#include "varnel/json.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <optional>

#include <fmt/format.h>

// Every allocation of this program is counted, so a test can bound what reading one message
// allocates at its peak.
namespace allocation {

std::atomic<std::size_t> live{0};
std::atomic<std::size_t> peak{0};
constexpr std::size_t header = alignof(std::max_align_t);

void* allocate(std::size_t size) {
    auto* block = static_cast<unsigned char*>(std::malloc(size + header));
    if (!block) throw std::bad_alloc();
    *reinterpret_cast<std::size_t*>(block) = size;
    const std::size_t now = live += size;
    std::size_t seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    return block + header;
}

void release(void* pointer) {
    if (!pointer) return;
    auto* block = static_cast<unsigned char*>(pointer) - header;
    live -= *reinterpret_cast<std::size_t*>(block);
    std::free(block);
}

// The most bytes held at once while `work` runs, beyond what was held when it started.
template <typename F>
std::size_t peak_during(F&& work) {
    const std::size_t before = live.load();
    peak = before;
    work();
    return peak.load() - before;
}

}  // namespace allocation

void* operator new(std::size_t size) {
    return allocation::allocate(size);
}
void* operator new[](std::size_t size) {
    return allocation::allocate(size);
}
void operator delete(void* pointer) noexcept {
    allocation::release(pointer);
}
void operator delete[](void* pointer) noexcept {
    allocation::release(pointer);
}
void operator delete(void* pointer, std::size_t) noexcept {
    allocation::release(pointer);
}
void operator delete[](void* pointer, std::size_t) noexcept {
    allocation::release(pointer);
}

namespace varnel {
namespace {

enum class Colour { Red, DarkBlue };
constexpr std::array<std::string_view, 2> colour_names{"red", "dark_blue"};
std::span<const std::string_view> json_names(Colour) {
    return colour_names;
}

struct Inner {
    std::uint32_t id = 0;
    std::optional<std::string> label;

    static constexpr auto json_fields() {
        return std::tuple{json::field("id", &Inner::id), json::field("label", &Inner::label)};
    }
};

// One field of every kind the conventions cover.
struct Sample {
    std::string name;
    std::optional<std::uint64_t> port;
    double load = 0.0;
    float ratio = 0.0f;
    std::int32_t delta = 0;
    bool active = false;
    Colour colour = Colour::Red;
    std::vector<Inner> inners;
    json::Map extra;

    static constexpr auto json_fields() {
        return std::tuple{
            json::field("name", &Sample::name),     json::field("port", &Sample::port),
            json::field("load", &Sample::load),     json::field("ratio", &Sample::ratio),
            json::field("delta", &Sample::delta),   json::field("active", &Sample::active),
            json::field("colour", &Sample::colour), json::field("inners", &Sample::inners),
            json::field("extra", &Sample::extra)};
    }
};

// A record with a defaulted field and a record-specific check.
struct Checked {
    std::string mode;
    std::uint32_t size = 10;

    void write_json(json::ObjectWriter& w) const {
        w.field("mode", mode);
        w.field("size", size);
    }
    static std::expected<Checked, json::JsonError> read_json(json::ObjectReader& r) {
        Checked v;
        r.field("mode", v.mode);
        r.field_with_default("size", v.size);
        if (r.ok() && v.mode != "fast" && v.mode != "slow") r.fail("mode", "unknown mode");
        return r.finish(std::move(v));
    }
};

constexpr std::string_view sample_text =
    R"({"name":"n","port":null,"load":1.0,"ratio":0.1,"delta":-3,"active":true,)"
    R"("colour":"dark_blue","inners":[{"id":1,"label":null},{"id":2,"label":"x"}],"extra":{}})";

Sample sample() {
    Sample s;
    s.name = "n";
    s.load = 1.0;
    s.ratio = 0.1f;
    s.delta = -3;
    s.active = true;
    s.colour = Colour::DarkBlue;
    s.inners = {Inner{1, std::nullopt}, Inner{2, "x"}};
    return s;
}

TEST(JsonWrite, RecordIsCompactWithKeysInFieldOrderAndNulls) {
    EXPECT_EQ(json::to_text(sample()).value(), sample_text);
}

TEST(JsonWrite, Numbers) {
    struct Case {
        double f64;
        std::string_view f64_text;
    };
    const Case cases[] = {
        {1.0, "1.0"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1e100, "1e100"},
        {1.5e-7, "1.5e-7"},
        {123456.0, "123456.0"},
        {1e16, "1e16"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {0.30000000000000004, "0.30000000000000004"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::to_text(c.f64).value(), c.f64_text) << c.f64_text;
        EXPECT_EQ(json::from_text<double>(c.f64_text).value(), c.f64) << c.f64_text;
    }
    struct FloatCase {
        float f32;
        std::string_view text;
    };
    const FloatCase float_cases[] = {
        {7.0f, "7.0"},
        {0.1f, "0.1"},
        {1.1f, "1.1"},
        {3.4028235e38f, "3.4028235e38"},
        {1e-45f, "1e-45"},
        {16777216.0f, "16777216.0"},
        {-0.5f, "-0.5"},
        {0.3f, "0.3"},
        {100.0f, "100.0"},
        {1e10f, "1e10"},
        {1.17549435e-38f, "1.1754944e-38"},
    };
    for (const auto& c : float_cases) {
        EXPECT_EQ(json::to_text(c.f32).value(), c.text) << c.text;
        EXPECT_EQ(json::from_text<float>(c.text).value(), c.f32) << c.text;
    }
    EXPECT_EQ(json::to_text(std::numeric_limits<std::uint64_t>::max()).value(),
              "18446744073709551615");
    EXPECT_EQ(json::to_text(std::numeric_limits<std::int64_t>::min()).value(),
              "-9223372036854775808");
}

TEST(JsonWrite, StringEscapes) {
    EXPECT_EQ(json::to_text(std::string("a\"b\\c/\n\r\t\b\f\x01\x1f é")).value(),
              R"("a\"b\\c/\n\r\t\b\f\u0001\u001f é")");
}

TEST(JsonWrite, GenericValuesKeepKindsAndOrder) {
    json::Value v = json::Value::object();
    v["z"] = 1;
    v["a"] = -1;
    v["m"] = 7.0;
    v["s"] = json::Value::array({nullptr, true, "t"});
    EXPECT_EQ(json::to_text(v).value(), R"({"z":1,"a":-1,"m":7.0,"s":[null,true,"t"]})");
}

TEST(JsonWrite, UnwritableValuesAreErrorsNamingTheField) {
    Sample bad_float = sample();
    bad_float.load = std::nan("");
    EXPECT_EQ(json::to_text(bad_float).error().to_string(),
              "cannot write field `load`: a number that is not finite");
    Sample bad_text = sample();
    bad_text.inners[1].label = std::string("\xff");
    EXPECT_EQ(json::to_text(bad_text).error().to_string(),
              "cannot write field `inners[1].label`: text is not valid UTF-8");
    Sample bad_generic = sample();
    bad_generic.extra["k"] = json::Value::array({std::numeric_limits<double>::infinity()});
    EXPECT_EQ(json::to_text(bad_generic).error().to_string(),
              "cannot write field `extra.k[0]`: a number that is not finite");
}

TEST(JsonRead, AcceptedForms) {
    const std::string_view texts[] = {
        sample_text,
        // any key order, unknown keys of every kind skipped, whitespace between tokens
        " {\n \"extra\" : {} , \"inners\":[{\"label\":null,\"id\":1,\"more\":[1,{\"a\":[]}]},"
        "{\"id\":2,\"label\":\"x\"}],\"colour\":{\"dark_blue\":null},\"active\":true,"
        "\"unknown\":{\"x\":1,\"x\":2},\"delta\":-3,\"ratio\":0.1,\"load\":1,\"name\":\"n\"} "
        "\r\n\t",
        // the array form, nested too; port missing from the object is absent
        R"(["n",null,1.0,0.1,-3,true,"dark_blue",[[1,null],{"id":2,"label":"x"}],{}])",
        R"({"name":"n","load":1.0,"ratio":0.1,"delta":-3,"active":true,)"
        R"("colour":"dark_blue","inners":[{"id":1},[2,"x"]],"extra":{}})",
    };
    for (const auto text : texts) {
        auto read = json::from_text<Sample>(text);
        ASSERT_TRUE(read) << text << "\n" << read.error().to_string();
        EXPECT_EQ(json::to_text(*read).value(), sample_text) << text;
    }
}

// A number too small for f64 is zero of its sign in a float field; an integer beyond 64 bits is
// its nearest f64 there.
TEST(JsonRead, FloatFieldsTakeUnderflowsAndHugeIntegers) {
    const struct {
        std::string load;
        std::string ratio;
        double expected_load;
        float expected_ratio;
    } cases[] = {
        {"1e-400", "-1e-400", 0.0, -0.0f},
        {"18446744073709551616", "1", 18446744073709551616.0, 1.0f},
        {"-9223372036854775809", "0", -9223372036854775808.0, 0.0f},
    };
    for (const auto& c : cases) {
        const auto text = fmt::format(
            R"({{"name":"n","load":{},"ratio":{},"delta":0,"active":true,"colour":"red",)"
            R"("inners":[],"extra":{{}}}})",
            c.load, c.ratio);
        auto read = json::from_text<Sample>(text);
        ASSERT_TRUE(read) << text << "\n" << read.error().to_string();
        EXPECT_EQ(read->load, c.expected_load) << text;
        EXPECT_EQ(read->ratio, c.expected_ratio) << text;
        EXPECT_EQ(std::signbit(read->ratio), std::signbit(c.expected_ratio)) << text;
    }
}

TEST(JsonRead, Errors) {
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    const Case cases[] = {
        // fields
        {R"({"port":1})", "missing field `name` at line 1 column 1"},
        {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 13"},
        {R"({"name":5})",
         "invalid type for field `name`: expected string, found non-negative "
         "integer at line 1 column 9"},
        {R"({"name":"n","port":-1})",
         "invalid type for field `port`: expected non-negative "
         "integer, found negative integer at line 1 column 20"},
        {R"({"name":"n","port":7.0})",
         "invalid type for field `port`: expected non-negative "
         "integer, found number with fraction or exponent at line "
         "1 column 20"},
        {R"({"name":"n","port":1e2})",
         "invalid type for field `port`: expected non-negative "
         "integer, found number with fraction or exponent at line "
         "1 column 20"},
        {R"({"name":"n","port":"7"})",
         "invalid type for field `port`: expected non-negative "
         "integer, found string at line 1 column 20"},
        // integers beyond 64 bits reach the record as numbers of the third kind
        {R"({"name":"n","port":18446744073709551616})",
         "invalid type for field `port`: expected non-negative "
         "integer, found number with fraction or exponent at line 1 column 20"},
        {R"({"name":"n","load":1,"ratio":1,"delta":-9223372036854775809})",
         "invalid type for field `delta`: expected integer, found number with fraction or "
         "exponent at line 1 column 40"},
        {R"({"name":"n","load":1e400})", "number out of range at line 1 column 20"},
        {R"({"name":"n","load":"1"})",
         "invalid type for field `load`: expected number, found "
         "string at line 1 column 20"},
        {R"({"name":"n","load":1,"ratio":1e39})",
         "number out of range for field `ratio` (f32) at line 1 column 30"},
        {R"({"name":"n","load":1,"ratio":3.4028236e38})",
         "number out of range for field `ratio` (f32) at line 1 column 30"},
        {R"({"name":"n","load":1,"ratio":1,"delta":2147483648})",
         "number out of range for field `delta` (-2147483648 to 2147483647) at line 1 column 40"},
        {R"({"name":"n","load":1,"ratio":1,"delta":1.5})",
         "invalid type for field `delta`: expected integer, found number with fraction or "
         "exponent at line 1 column 40"},
        {R"({"name":"n","load":1,"ratio":1,"delta":0,"active":1})",
         "invalid type for field `active`: expected boolean, found non-negative integer at line 1 "
         "column 51"},
        {R"({"name":"n","load":1,"ratio":1,"delta":0,"active":true,"colour":"RED"})",
         "unknown variant `RED` for field `colour`, expected one of `red`, `dark_blue` at line 1 "
         "column 65"},
        {R"({"name":"n","load":1,"ratio":1,"delta":0,"active":true,"colour":{"red":1}})",
         "invalid type for field `colour`: expected string, found object at line 1 column 65"},
        {R"({"name":"n","load":1,"ratio":1,"delta":0,"active":true,"colour":"red",)"
         R"("inners":[{"id":1},{"label":"x"}]})",
         "missing field `inners[1].id` at line 1 column 90"},
        {R"({"name":"n","load":1,"ratio":1,"delta":0,"active":true,"colour":"red",)"
         R"("inners":[{"id":4294967296}]})",
         "number out of range for field `inners[0].id` (at most 4294967295) at line 1 column 87"},
        {R"({"name":"n","load":1,"ratio":1,"delta":0,"active":true,"colour":"red",)"
         R"("inners":{},"extra":{}})",
         "invalid type for field `inners`: expected array, found object at line 1 column 80"},
        {R"({"name":"n","load":1,"ratio":1,"delta":0,"active":true,"colour":"red",)"
         R"("inners":[],"extra":{"a":1,"a":2}})",
         "duplicate key `a` in field `extra` at line 1 column 98"},
        {R"({"name":"n","load":1,"ratio":1,"delta":0,"active":true,"colour":"red",)"
         R"("inners":[],"extra":[]})",
         "invalid type for field `extra`: expected object, found array at line 1 column 91"},
        // array form
        {R"(["n",null,1.0,0.1,-3,true,"red",[]])",
         "missing field `extra` (the array form has 8 elements) at line 1 column 1"},
        {R"(["n",null,1.0,0.1,-3,true,"red",[],{},0])",
         "the array form has 10 elements, expected 9 at line 1 column 39"},
        {R"(["n",null,1.0,0.1,-3,true,"red",[[1,null,2]],{}])",
         "the array form of `inners[0]` has 3 elements, expected 2 at line 1 column 42"},
        {R"("n")", "invalid type: expected object, found string at line 1 column 1"},
        // syntax
        {"", "unexpected end of input (expected value) at line 1 column 1"},
        {"  \n ", "unexpected end of input (expected value) at line 2 column 2"},
        {R"({"name":"n"} x)", "trailing characters at line 1 column 14"},
        {R"({"name":"n"}{})", "trailing characters at line 1 column 13"},
        {"{\"name\":\"n\",\n  \"port\": 01}", "invalid number at line 2 column 12"},
        {R"({"name":"n",})", "expected a string key at line 1 column 13"},
        {R"({"name" "n"})", "expected `:` at line 1 column 9"},
        {R"({"name":"n")", "unexpected end of input (expected `,` or `}`) at line 1 column 12"},
        {R"([1 2])", "expected `,` or `]` at line 1 column 4"},
        {R"({'name':"n"})", "expected a string key at line 1 column 2"},
        {"[tru]", "expected value at line 1 column 2"},
        {"NaN", "expected value at line 1 column 1"},
        {"[-]", "invalid number at line 1 column 3"},
        {"[1.]", "invalid number at line 1 column 4"},
        {"[.5]", "expected value at line 1 column 2"},
        {"[+1]", "expected value at line 1 column 2"},
        {"[1e]", "invalid number at line 1 column 4"},
        {R"("abc)", "unexpected end of input (unterminated string) at line 1 column 5"},
        {"\"a\tb\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
         "column 3"},
        {R"("\x")", "invalid escape at line 1 column 3"},
        {R"("\u12g4")", "invalid escape at line 1 column 6"},
        {R"("\ud800")", "lone leading surrogate in hex escape at line 1 column 2"},
        {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 2"},
        {R"("\udc00")", "lone trailing surrogate in hex escape at line 1 column 2"},
        // invalid UTF-8: overlong, encoded surrogate, above U+10FFFF, truncated, stray byte
        {"\"\xc0\xaf\"", "invalid UTF-8 in string at line 1 column 2"},
        {"\"\xe0\x80\xaf\"", "invalid UTF-8 in string at line 1 column 2"},
        {"\"\xed\xa0\x80\"", "invalid UTF-8 in string at line 1 column 2"},
        {"\"\xf4\x90\x80\x80\"", "invalid UTF-8 in string at line 1 column 2"},
        {"\"ab\xe2\x82\"", "invalid UTF-8 in string at line 1 column 4"},
        {"\"\x80\"", "invalid UTF-8 in string at line 1 column 2"},
        {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
        // numbers beyond f64 (integers beyond 64 bits are numbers of the third kind)
        {"[1e400]", "number out of range at line 1 column 2"},
        {"[1.8e308]", "number out of range at line 1 column 2"},
        {"[-1e400]", "number out of range at line 1 column 2"},
    };
    for (const auto& c : cases) {
        auto read = json::from_text<Sample>(c.text);
        ASSERT_FALSE(read) << c.text;
        EXPECT_EQ(read.error().to_string(), c.error) << c.text;
    }
}

TEST(JsonRead, NumberKindsOfGenericValues) {
    struct Case {
        std::string_view text;
        json::NumberKind kind;
        json::Value::value_t type;
    };
    using K = json::NumberKind;
    using T = json::Value::value_t;
    const Case cases[] = {
        {"7", K::NonNegativeInteger, T::number_unsigned},
        {"18446744073709551615", K::NonNegativeInteger, T::number_unsigned},
        {"7.0", K::Fraction, T::number_float},
        {"-1", K::NegativeInteger, T::number_integer},
        {"-9223372036854775808", K::NegativeInteger, T::number_integer},
        {"-0", K::Fraction, T::number_float},
        {"1e2", K::Fraction, T::number_float},
        {"1E-2", K::Fraction, T::number_float},
        {"0.5e+1", K::Fraction, T::number_float},
        // beyond 64 bits or below the smallest f64: the nearest f64, zero for an underflow
        {"18446744073709551616", K::Fraction, T::number_float},
        {"-9223372036854775809", K::Fraction, T::number_float},
        {"1e-400", K::Fraction, T::number_float},
        {"-1e-400", K::Fraction, T::number_float},
        {"0.0000001e-400", K::Fraction, T::number_float},
        {"4.9e-324", K::Fraction, T::number_float},
    };
    for (const auto& c : cases) {
        auto value = json::from_text<json::Value>(c.text);
        ASSERT_TRUE(value) << c.text;
        EXPECT_EQ(value->type(), c.type) << c.text;
        EXPECT_EQ(json::number_kind(*value), c.kind) << c.text;
        EXPECT_EQ(json::to_text(*value).value(),
                  c.text == "-0"                     ? "-0.0"
                  : c.text == "1e2"                  ? "100.0"
                  : c.text == "1E-2"                 ? "0.01"
                  : c.text == "0.5e+1"               ? "5.0"
                  : c.text == "18446744073709551616" ? "18446744073709551616.0"
                  : c.text == "-9223372036854775809" ? "-9223372036854775808.0"
                  : c.text == "1e-400"               ? "0.0"
                  : c.text == "-1e-400"              ? "-0.0"
                  : c.text == "0.0000001e-400"       ? "0.0"
                  : c.text == "4.9e-324"             ? "5e-324"
                                                     : c.text)
            << c.text;
    }
    // Values built in code from a signed int are integers of their sign.
    EXPECT_EQ(json::number_kind(json::Value(5)), K::NonNegativeInteger);
    EXPECT_EQ(json::number_kind(json::Value(-5)), K::NegativeInteger);
    EXPECT_EQ(json::number_kind(json::Value("5")), std::nullopt);
}

TEST(JsonRead, RecordSpecificChecksAndDefaults) {
    EXPECT_EQ(json::from_text<Checked>(R"({"mode":"fast"})")->size, 10u);
    EXPECT_EQ(json::from_text<Checked>(R"({"mode":"fast","size":3})")->size, 3u);
    EXPECT_EQ(json::from_text<Checked>(R"(["slow"])")->size, 10u);  // missing trailing element
    EXPECT_EQ(json::from_text<Checked>(R"({"size":3,"mode":"odd"})").error().to_string(),
              "invalid value for field `mode`: unknown mode at line 1 column 18");
    EXPECT_EQ(json::from_text<Checked>(R"({"size":null,"mode":"fast"})").error().to_string(),
              "invalid type for field `size`: expected non-negative integer, found null at line 1 "
              "column 9");
}

TEST(JsonRead, FromGenericValueHasNoPosition) {
    json::Value v = {{"id", 5}, {"label", nullptr}};
    EXPECT_EQ(json::from_value<Inner>(v)->id, 5u);
    v["id"] = -5;
    EXPECT_EQ(json::from_value<Inner>(v).error().to_string(),
              "invalid type for field `id`: expected non-negative integer, found negative integer");
    EXPECT_EQ(json::to_generic(Inner{3, "l"}).value(), json::Value({{"id", 3}, {"label", "l"}}));
}

TEST(JsonRead, NestingIsBounded) {
    const auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    EXPECT_TRUE(json::from_text<json::Value>(nested(json::max_depth)));
    EXPECT_EQ(json::from_text<json::Value>(nested(json::max_depth + 1)).error().to_string(),
              "recursion limit exceeded at line 1 column 129");
    // Far deeper than the stack could hold if the reader recursed without a limit.
    EXPECT_FALSE(json::from_text<json::Value>(std::string(1'000'000, '[')));
    EXPECT_FALSE(json::from_text<json::Value>(std::string(1'000'000, '{')));
}

TEST(JsonRead, StringsDecodeEscapesAndKeepUtf8) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
        {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
        {"\"\xf0\x9f\x98\x80 \xe2\x82\xac \xc3\xa9\"", "\xf0\x9f\x98\x80 \xe2\x82\xac \xc3\xa9"},
        {R"("\u0000")", std::string_view("\0", 1)},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(json::from_text<std::string>(text).value(), expected) << text;
    }
}

// What reading a message may allocate at its peak: next to nothing for values under keys the
// record does not know (they are checked, never built), and a small multiple of the text for
// what the record keeps (here generic values, 16 bytes for each element of at least 2; freeing
// them takes as much again for a moment, as nlohmann::json frees without recursion).
TEST(JsonRead, MemoryIsBoundedByWhatTheRecordKeeps) {
    constexpr std::size_t message_size = 1 << 20;  // the codecs' limit for one message
    const auto zeros = [](std::size_t size) {
        std::string list = "[0";
        while (list.size() + 3 < size) list += ",0";
        return list + "]";
    };
    const auto short_keys = [](std::size_t size) {
        std::string object = "{";
        for (std::size_t i = 0; object.size() + 16 < size; ++i) {
            object += fmt::format("{}\"{}\":0", i ? "," : "", i);
        }
        return object + "}";
    };
    const auto sample_with = [](std::string_view key, std::string_view value) {
        return fmt::format(
            R"({{"name":"n","load":1,"ratio":1,"delta":0,"active":true,"colour":"red",)"
            R"("inners":[],{}}})",
            fmt::format(R"("extra":{},{})",
                        key == "extra" ? fmt::format(R"({{"k":{}}})", value) : "{}",
                        key == "extra" ? R"("other":0)" : fmt::format(R"("{}":{})", key, value)));
    };
    const struct {
        const char* name;
        std::string text;
        std::size_t bound;
    } cases[] = {
        {"zeros under an unknown key", sample_with("unknown", zeros(message_size)), 16 << 10},
        {"short keys under an unknown key", sample_with("unknown", short_keys(message_size)),
         16 << 10},
        {"zeros kept as generic values", sample_with("extra", zeros(message_size)),
         9 * message_size},
        {"short keys kept as generic values", sample_with("extra", short_keys(message_size)),
         9 * message_size},
    };
    for (const auto& c : cases) {
        std::optional<std::expected<Sample, json::JsonError>> read;
        const std::size_t peak =
            allocation::peak_during([&] { read.emplace(json::from_text<Sample>(c.text)); });
        EXPECT_TRUE(read->has_value()) << c.name;
        EXPECT_LE(peak, c.bound) << c.name << ": " << peak << " bytes for " << c.text.size();
    }
}

}  // namespace
}  // namespace varnel
