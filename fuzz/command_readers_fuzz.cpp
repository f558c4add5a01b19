// The readers of commands and responses that come from outside: command validation, an
// inference request, a job split into fragments and a worker's fragment result. Each answers
// with a value or an error text, and a job's fragments are never more than it asked for.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "varnel/ai_inference_handler.hpp"
#include "varnel/command_protocol.hpp"
#include "varnel/command_validation.hpp"
#include "varnel/llama_fragment_processor.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint64_t fragments = data[0] % 9;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (auto command = varnel::Command::from_json(text)) {
        (void)varnel::validate_command(*command, 1'700'000'000);
        (void)varnel::validate_execute_task(*command, 1'700'000'000);
        if (auto request = varnel::AIInferenceRequest::from_command(*command)) {
            (void)request->validate();
        }
        if (auto job = varnel::LlamaJob::from_request(*command, fragments)) {
            FUZZ_CHECK(job->fragments.size() <= fragments);
        }
    }
    if (auto response = varnel::CommandResponse::from_json(text)) {
        (void)varnel::FragmentResult::from_response(*response, "fragment-0", "node-0");
    }
    return 0;
}
