// Quantization types of model shards and the choice of a quantization for a memory budget.
//
// `QuantizationType` lists the fifteen GGUF precisions, best quality first; its JSON form is the
// member's name ("Q4_K_M"), its display text the upper-case llama.cpp tag ("Q4_K_M", but "F32"
// for FP32, "I8" for INT8, "B1" for Binary). The operations the system names
// `QuantizationType::from_filename`, `all_by_quality` and `all_by_speed` live in the namespace
// `quantization_type`, since a C++ enum has no members.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include <fmt/core.h>

#include "varnel/json_fields.hpp"

namespace varnel {

enum class QuantizationType {
    FP32,
    FP16,
    BF16,
    INT8,
    Q8_0,
    Q6_K,
    Q5_K_M,
    Q5_K_S,
    Q4_K_M,
    Q4_K_S,
    Q4_0,
    Q3_K_M,
    Q3_K_S,
    Q2_K,
    Binary,
};

inline constexpr std::size_t quantization_type_count = 15;

// JSON names, in member order ("FP32" … "Binary").
std::span<const std::string_view> json_names(QuantizationType);
// The display text ("F32", "Q4_K_M", "B1").
std::string_view to_string(QuantizationType type);
// Size of one weight relative to 32-bit floating point (single-precision constants).
float memory_factor(QuantizationType type);

namespace quantization_type {

// The type named in a file name or any text: its lower-case form is searched for the tokens
// "q2_k", "q3_k_s", "q3_k_m", "q4_0", "q4_k_s", "q4_k_m", "q5_k_s", "q5_k_m", "q6_k", "q8_0",
// "f32", "bf16", "f16", in this order, anywhere in the text; the first found wins. INT8 and
// Binary are never recognised. Nothing when no token occurs.
std::optional<QuantizationType> from_filename(std::string_view name);

// All fifteen members, best quality first (FP32 … Binary).
std::span<const QuantizationType, quantization_type_count> all_by_quality();
// All fifteen members, fastest first (Binary … FP32).
std::span<const QuantizationType, quantization_type_count> all_by_speed();

}  // namespace quantization_type

enum class OptimizationPriority { Speed, Quality, Balanced, Memory };

// JSON names: "Speed", "Quality", "Balanced", "Memory".
std::span<const std::string_view> json_names(OptimizationPriority);

// The quantization for a model of `model_params_billions` that must fit into
// `available_memory_mb`: the first candidate of the priority's list whose need (the f32 size
// params × 1000 × 4 MB times the memory factor, in single precision) does not exceed the budget.
// Speed walks fastest first, Quality best first, Balanced and Memory the list Q4_K_M, Q4_K_S,
// Q4_0, Q5_K_M, Q3_K_M, Q2_K, Q6_K, Q8_0, FP16, FP32. Q2_K when nothing fits (also for NaN).
QuantizationType select_quantization(float model_params_billions, std::uint64_t available_memory_mb,
                                     OptimizationPriority priority);

// A recorded quantization choice: the inputs of `select_quantization` and its answer.
struct ShardOptimization {
    float model_params_billions = 0.0f;
    std::uint64_t available_memory_mb = 0;
    OptimizationPriority priority = OptimizationPriority::Balanced;
    QuantizationType quantization = QuantizationType::Q2_K;

    // The record of a choice made now by `select_quantization`.
    static ShardOptimization choose(float model_params_billions, std::uint64_t available_memory_mb,
                                    OptimizationPriority priority);

    static constexpr auto json_fields() {
        return std::tuple{
            json::field("model_params_billions", &ShardOptimization::model_params_billions),
            json::field("available_memory_mb", &ShardOptimization::available_memory_mb),
            json::field("priority", &ShardOptimization::priority),
            json::field("quantization", &ShardOptimization::quantization)};
    }

    friend bool operator==(const ShardOptimization&, const ShardOptimization&) = default;
};

}  // namespace varnel

template <>
struct fmt::formatter<varnel::QuantizationType> : fmt::formatter<std::string_view> {
    auto format(varnel::QuantizationType type, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(varnel::to_string(type), ctx);
    }
};
