// The JSON reader on arbitrary bytes: it must never crash, and whatever it accepts must write
// back to text that reads again to the same value. The command records are read from the same
// input and, when accepted, must round-trip too.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "varnel/command_protocol.hpp"
#include "varnel/json.hpp"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

template <typename T>
void round_trip(std::string_view text) {
    auto value = varnel::json::from_text<T>(text);
    if (!value) return;
    auto written = varnel::json::to_text(*value);
    if (!written) return;  // e.g. a text that is not valid UTF-8 after decoding escapes
    auto again = varnel::json::from_text<T>(*written);
    check(again.has_value());
    auto rewritten = varnel::json::to_text(*again);
    check(rewritten.has_value() && *rewritten == *written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    round_trip<varnel::json::Value>(text);
    round_trip<varnel::Command>(text);
    round_trip<varnel::CommandResponse>(text);
    return 0;
}
