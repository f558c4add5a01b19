#include "varnel/llama_inference.hpp"

#include <system_error>

namespace varnel {

LlamaInferenceEngine LlamaInferenceEngine::create(std::filesystem::path model_path,
                                                  std::string model_name) {
    return LlamaInferenceEngine(std::move(model_path), std::move(model_name));
}

bool LlamaInferenceEngine::is_loaded() const {
    std::error_code error;
    return std::filesystem::exists(model_path_, error);
}

}  // namespace varnel
