// Environment variables and the plain number forms they are read in.
//
// A variable counts as set only when its value is valid UTF-8; numbers are whole decimal texts
// with an optional leading plus sign and nothing else (no spaces, no units).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnel {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The value of the environment variable `name`, or nothing when it is unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name);

// `text` as an unsigned decimal number: an optional '+' then one or more digits, in range.
std::optional<std::uint64_t> parse_u64(std::string_view text);
std::optional<std::uint32_t> parse_u32(std::string_view text);

// `text` as a single-precision number: an optional sign, then a decimal number with optional
// fraction and exponent, or "inf", "infinity", "nan" (any case). Nothing else, no spaces.
std::optional<float> parse_f32(std::string_view text);

}  // namespace varnel
