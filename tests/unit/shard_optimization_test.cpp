#include "varnel/shard_optimization.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>

#include "varnel/json.hpp"

namespace {

using varnel::OptimizationPriority;
using varnel::QuantizationType;
using varnel::select_quantization;
using Q = QuantizationType;
namespace quantization_type = varnel::quantization_type;

TEST(QuantizationType, NamesAndDisplay) {
    struct Case {
        Q type;
        const char* json_name;
        const char* display;
        float factor;
    };
    const Case cases[] = {
        {Q::FP32, "FP32", "F32", 1.0f},          {Q::FP16, "FP16", "F16", 0.5f},
        {Q::BF16, "BF16", "BF16", 0.5f},         {Q::INT8, "INT8", "I8", 0.25f},
        {Q::Q8_0, "Q8_0", "Q8_0", 0.25f},        {Q::Q6_K, "Q6_K", "Q6_K", 0.1875f},
        {Q::Q5_K_M, "Q5_K_M", "Q5_K_M", 0.156f}, {Q::Q5_K_S, "Q5_K_S", "Q5_K_S", 0.156f},
        {Q::Q4_K_M, "Q4_K_M", "Q4_K_M", 0.125f}, {Q::Q4_K_S, "Q4_K_S", "Q4_K_S", 0.125f},
        {Q::Q4_0, "Q4_0", "Q4_0", 0.125f},       {Q::Q3_K_M, "Q3_K_M", "Q3_K_M", 0.094f},
        {Q::Q3_K_S, "Q3_K_S", "Q3_K_S", 0.094f}, {Q::Q2_K, "Q2_K", "Q2_K", 0.0625f},
        {Q::Binary, "Binary", "B1", 0.03125f},
    };
    ASSERT_EQ(std::size(cases), varnel::quantization_type_count);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json_name);
        EXPECT_EQ(varnel::to_string(c.type), c.display);
        EXPECT_EQ(fmt::format("{}", c.type), c.display);
        EXPECT_EQ(varnel::memory_factor(c.type), c.factor);
        const std::string quoted = fmt::format("\"{}\"", c.json_name);
        EXPECT_EQ(varnel::json::to_text(c.type), quoted);
        EXPECT_EQ(varnel::json::from_text<Q>(quoted), c.type);
        EXPECT_EQ(varnel::json::from_text<Q>(fmt::format("{{\"{}\":null}}", c.json_name)), c.type);
    }
    for (const char* bad : {"\"F32\"", "\"fp16\"", "\"Q4_K\"", "{\"FP16\":1}", "3", "null"}) {
        const auto read = varnel::json::from_text<Q>(bad);
        EXPECT_FALSE(read.has_value()) << bad;
    }
    // The rejected name appears in the error.
    const auto rejected = varnel::json::from_text<Q>("\"Q4_K\"");
    ASSERT_FALSE(rejected.has_value());
    EXPECT_NE(rejected.error().message.find("Q4_K"), std::string::npos) << rejected.error().message;
}

TEST(QuantizationType, FromFilename) {
    struct Case {
        const char* name;
        std::optional<Q> type;
    };
    const Case cases[] = {
        {"Mistral-7B-Instruct.Q4_K_M.gguf", Q::Q4_K_M},
        {"llama-3-8b-q4_k_s.gguf", Q::Q4_K_S},
        {"model-Q3_K.gguf", std::nullopt},
        {"model-f16-q8_0.gguf", Q::Q8_0},  // quantized before floating point
        {"model-bf16.gguf", Q::BF16},      // bf16 before f16
        {"model-f16.gguf", Q::FP16},
        {"model-F32.gguf", Q::FP32},
        {"model-fp16.gguf", std::nullopt},
        {"model.gguf", std::nullopt},
        {"model-int8.gguf", std::nullopt},
        {"model-binary-b1.gguf", std::nullopt},
        {"x-q2_k-q8_0", Q::Q2_K},     // first token of the list wins, not first in the text
        {"q4_k_mq3_k_s", Q::Q3_K_S},  // tokens are substrings, not words
        {"a-q5_k_m-b", Q::Q5_K_M},
        {"a-q5_k_s-b", Q::Q5_K_S},
        {"a-q6_k-b", Q::Q6_K},
        {"a-q4_0-b", Q::Q4_0},
        {"a-q3_k_m-b", Q::Q3_K_M},
        {"Q4_\xE2\x84\xAA_M", Q::Q4_K_M},  // the Kelvin sign lower-cases to 'k'
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quantization_type::from_filename(c.name), c.type) << c.name;
    }
}

TEST(QuantizationType, Orders) {
    const auto quality = quantization_type::all_by_quality();
    const auto speed = quantization_type::all_by_speed();
    for (std::size_t i = 0; i < varnel::quantization_type_count; ++i) {
        EXPECT_EQ(quality[i], static_cast<Q>(i));
        EXPECT_EQ(speed[i], static_cast<Q>(varnel::quantization_type_count - 1 - i));
    }
}

TEST(SelectQuantization, SevenBillionBudgets) {
    struct Case {
        std::uint64_t budget;
        Q speed, quality, balanced;
    };
    // Needs at 7B: 28000 (1.0), 14000 (0.5), 7000 (0.25), 5250, 4368, 3500 (0.125), 2632 (0.094),
    // 1750 (0.0625), 875 (0.03125).
    const Case cases[] = {
        {100000, Q::Binary, Q::FP32, Q::Q4_K_M},
        {16000, Q::Binary, Q::FP16, Q::Q4_K_M},
        {3500, Q::Binary, Q::Q4_K_M, Q::Q4_K_M},
        {3000, Q::Binary, Q::Q3_K_M, Q::Q3_K_M},
        {2632, Q::Binary, Q::Q3_K_M, Q::Q3_K_M},  // need equal to the budget fits
        {2631, Q::Binary, Q::Q2_K, Q::Q2_K},
        {1000, Q::Binary, Q::Binary, Q::Q2_K},  // nothing of the balanced list fits
        {500, Q::Q2_K, Q::Q2_K, Q::Q2_K},       // nothing fits anywhere
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.budget);
        EXPECT_EQ(select_quantization(7.0f, c.budget, OptimizationPriority::Speed), c.speed);
        EXPECT_EQ(select_quantization(7.0f, c.budget, OptimizationPriority::Quality), c.quality);
        EXPECT_EQ(select_quantization(7.0f, c.budget, OptimizationPriority::Balanced), c.balanced);
        EXPECT_EQ(select_quantization(7.0f, c.budget, OptimizationPriority::Memory), c.balanced);
    }
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(select_quantization(nan, 100000, OptimizationPriority::Quality), Q::Q2_K);
    EXPECT_EQ(select_quantization(0.0f, 0, OptimizationPriority::Quality), Q::FP32);
}

TEST(ShardOptimization, ChoiceAndJson) {
    const auto choice = varnel::ShardOptimization::choose(7.0f, 3000, OptimizationPriority::Memory);
    EXPECT_EQ(choice.quantization, Q::Q3_K_M);
    const auto text = varnel::json::to_text(choice);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text,
              R"({"model_params_billions":7.0,"available_memory_mb":3000,"priority":"Memory",)"
              R"("quantization":"Q3_K_M"})");
    EXPECT_EQ(varnel::json::from_text<varnel::ShardOptimization>(*text), choice);
}

}  // namespace
