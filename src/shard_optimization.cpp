/*
 * Picks a quantization type for a model from its size, the available memory and a priority, and
 * converts such types to and from text. The selection walks one of three ordered candidate lists
 * and takes the first entry whose estimated size fits the budget, so the order of a list is the
 * policy. The text and factor tables are constant arrays read by the enumerator's numeric value,
 * which ties their order to the enumeration.
 */
#include "varnel/shard_optimization.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

#include "varnel/json.hpp"

namespace varnel {
namespace {

using Q = QuantizationType;

constexpr std::array<std::string_view, quantization_type_count> quantization_names = {
    "FP32",   "FP16",   "BF16", "INT8",   "Q8_0",   "Q6_K", "Q5_K_M", "Q5_K_S",
    "Q4_K_M", "Q4_K_S", "Q4_0", "Q3_K_M", "Q3_K_S", "Q2_K", "Binary",
};

constexpr std::array<std::string_view, quantization_type_count> display_texts = {
    "F32",    "F16",    "BF16", "I8",     "Q8_0",   "Q6_K", "Q5_K_M", "Q5_K_S",
    "Q4_K_M", "Q4_K_S", "Q4_0", "Q3_K_M", "Q3_K_S", "Q2_K", "B1",
};

// Size relative to 32-bit floats, so 0.125 means half a byte per parameter. A missing trailing
// entry would still compile as 0.0f, and a zero factor fits every budget.
constexpr std::array<float, quantization_type_count> memory_factors = {
    1.0f,   0.5f,   0.5f,   0.25f,  0.25f,  0.1875f, 0.156f,   0.156f,
    0.125f, 0.125f, 0.125f, 0.094f, 0.094f, 0.0625f, 0.03125f,
};

// Quantized tokens before the floating-point ones, and "bf16" before "f16", which it contains.
constexpr std::pair<std::string_view, Q> filename_tokens[] = {
    {"q2_k", Q::Q2_K},     {"q3_k_s", Q::Q3_K_S}, {"q3_k_m", Q::Q3_K_M}, {"q4_0", Q::Q4_0},
    {"q4_k_s", Q::Q4_K_S}, {"q4_k_m", Q::Q4_K_M}, {"q5_k_s", Q::Q5_K_S}, {"q5_k_m", Q::Q5_K_M},
    {"q6_k", Q::Q6_K},     {"q8_0", Q::Q8_0},     {"f32", Q::FP32},      {"bf16", Q::BF16},
    {"f16", Q::FP16},
};

constexpr std::array<Q, quantization_type_count> by_quality = {
    Q::FP32,   Q::FP16,   Q::BF16, Q::INT8,   Q::Q8_0,   Q::Q6_K, Q::Q5_K_M, Q::Q5_K_S,
    Q::Q4_K_M, Q::Q4_K_S, Q::Q4_0, Q::Q3_K_M, Q::Q3_K_S, Q::Q2_K, Q::Binary,
};

constexpr std::array<Q, quantization_type_count> by_speed = [] {
    auto reversed = by_quality;
    std::reverse(reversed.begin(), reversed.end());
    return reversed;
}();

// Ordered by preference, not by size: Q5_K_M precedes the smaller Q3_K_M. With 7 billion
// parameters and 3000 MB, the Q4 entries need 3500 and Q5_K_M needs 4368, so Q3_K_M at 2632 is
// taken.
constexpr Q balanced_candidates[] = {
    Q::Q4_K_M, Q::Q4_K_S, Q::Q4_0, Q::Q5_K_M, Q::Q3_K_M,
    Q::Q2_K,   Q::Q6_K,   Q::Q8_0, Q::FP16,   Q::FP32,
};

constexpr std::array<std::string_view, 4> priority_names = {"Speed", "Quality", "Balanced",
                                                            "Memory"};

std::size_t index_of(Q type) {
    return static_cast<std::size_t>(type);
}

}  // namespace

std::span<const std::string_view> json_names(QuantizationType) {
    return quantization_names;
}

// `at` throws std::out_of_range for a value outside the enumeration instead of reading past the
// table.
std::string_view to_string(QuantizationType type) {
    return display_texts.at(index_of(type));
}

float memory_factor(QuantizationType type) {
    return memory_factors.at(index_of(type));
}

namespace quantization_type {

std::optional<QuantizationType> from_filename(std::string_view name) {
    // Unicode lower-casing restricted to what can form a token: ASCII letters, and the Kelvin
    // sign U+212A, the one non-ASCII character whose lower-case form is an ASCII letter ('k').
    std::string lower;
    lower.reserve(name.size());
    constexpr std::string_view kelvin = "\xE2\x84\xAA";
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name.substr(i, kelvin.size()) == kelvin) {
            lower += 'k';
            // The loop's own increment skips the third byte of the sign.
            i += kelvin.size() - 1;
        } else {
            // The cast to unsigned char is required: passing a negative char to std::tolower is
            // undefined.
            lower += static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
        }
    }
    // Table order decides, not the position in the name: "f16-q4_0" gives Q4_0. INT8 and Binary
    // have no token, so they are not recognised here.
    for (const auto& [token, type] : filename_tokens) {
        if (lower.find(token) != std::string::npos) return type;
    }
    return std::nullopt;
}

std::span<const QuantizationType, quantization_type_count> all_by_quality() {
    return by_quality;
}

std::span<const QuantizationType, quantization_type_count> all_by_speed() {
    return by_speed;
}

}  // namespace quantization_type

std::span<const std::string_view> json_names(OptimizationPriority) {
    return priority_names;
}

QuantizationType select_quantization(float model_params_billions, std::uint64_t available_memory_mb,
                                     OptimizationPriority priority) {
    // Stays empty for a priority outside the enumeration; the loop is then skipped and the
    // fallback returned.
    std::span<const Q> candidates;
    switch (priority) {
        case OptimizationPriority::Speed:
            candidates = by_speed;
            break;
        case OptimizationPriority::Quality:
            candidates = by_quality;
            break;
        case OptimizationPriority::Balanced:
        case OptimizationPriority::Memory:
            candidates = balanced_candidates;
            break;
    }
    // Megabytes at four bytes per parameter: 7 billion parameters give 28000. With 8000 MB,
    // Quality passes over FP32 (28000), FP16 and BF16 (14000 each) and returns INT8 (7000).
    const float base = model_params_billions * 1000.0f * 4.0f;
    const float budget = static_cast<float>(available_memory_mb);
    for (Q type : candidates) {
        if (base * memory_factor(type) <= budget) return type;
    }
    // Reached when no candidate fits, so a returned Q2_K does not prove that the model fits.
    return Q::Q2_K;
}

ShardOptimization ShardOptimization::choose(float model_params_billions,
                                            std::uint64_t available_memory_mb,
                                            OptimizationPriority priority) {
    return {model_params_billions, available_memory_mb, priority,
            select_quantization(model_params_billions, available_memory_mb, priority)};
}

}  // namespace varnel
