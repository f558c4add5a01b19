#include "varnel/env.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace {

using varnel::parse_f32;
using varnel::parse_u32;
using varnel::parse_u64;

TEST(Env, UnsignedDecimals) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> u64;
        std::optional<std::uint32_t> u32;
    };
    const Case cases[] = {
        {"8192", 8192, 8192},
        {"+8192", 8192, 8192},
        {"0", 0, 0},
        {"007", 7, 7},
        {"4294967295", 4294967295u, 4294967295u},
        {"4294967296", 4294967296u, std::nullopt},
        {"18446744073709551615", 18446744073709551615u, std::nullopt},
        {"18446744073709551616", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"+", std::nullopt, std::nullopt},
        {"++1", std::nullopt, std::nullopt},
        {"-1", std::nullopt, std::nullopt},
        {" 8192", std::nullopt, std::nullopt},
        {"8192 ", std::nullopt, std::nullopt},
        {"8192MB", std::nullopt, std::nullopt},
        {"abc", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_u64(c.text), c.u64);
        EXPECT_EQ(parse_u32(c.text), c.u32);
    }
}

TEST(Env, SinglePrecision) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* text;
        std::optional<float> value;
    };
    const Case cases[] = {
        {"7", 7.0f},           {"7.5", 7.5f},          {"+1.5", 1.5f},
        {"-2", -2.0f},         {".5", 0.5f},           {"5.", 5.0f},
        {"1e3", 1000.0f},      {"inf", inf},           {"-Infinity", -inf},
        {"1e40", inf},         {"1e-50", 0.0f},        {"", std::nullopt},
        {"+-1", std::nullopt}, {" 7", std::nullopt},   {"7 ", std::nullopt},
        {"7b", std::nullopt},  {"0x10", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_f32(c.text), c.value);
    }
    const auto nan = parse_f32("NaN");
    ASSERT_TRUE(nan.has_value());
    EXPECT_TRUE(std::isnan(*nan));
}

TEST(Env, Utf8AndVariables) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"plain", true},         {"\xC3\xA9", true},
        {"\xE2\x9C\x93", true},  {"\xF0\x9F\x98\x80", true},
        {"\xC0\xAF", false},     {"\xE0\x80\xAF", false},
        {"\xED\xA0\x80", false}, {"\xF4\x90\x80\x80", false},
        {"\xC3", false},         {"\xFF", false},
        {"a\x80", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(varnel::is_valid_utf8(c.bytes), c.valid) << c.bytes;
    }
    setenv("VARNEL_ENV_TEST", "ok", 1);
    EXPECT_EQ(varnel::env_text("VARNEL_ENV_TEST"), "ok");
    setenv("VARNEL_ENV_TEST", "\xFF", 1);
    EXPECT_EQ(varnel::env_text("VARNEL_ENV_TEST"), std::nullopt);
    unsetenv("VARNEL_ENV_TEST");
    EXPECT_EQ(varnel::env_text("VARNEL_ENV_TEST"), std::nullopt);
}

}  // namespace
