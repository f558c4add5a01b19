// A small handle that names a local model file and tells whether it is there.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

namespace varnel {

class LlamaInferenceEngine {
  public:
    // The system's `new`.
    static LlamaInferenceEngine create(std::filesystem::path model_path, std::string model_name);

    const std::filesystem::path& model_path() const { return model_path_; }
    const std::string& model_name() const { return model_name_; }

    // True when the model path exists (read at the time of the call).
    bool is_loaded() const;

  private:
    LlamaInferenceEngine(std::filesystem::path model_path, std::string model_name)
        : model_path_(std::move(model_path)), model_name_(std::move(model_name)) {}

    std::filesystem::path model_path_;
    std::string model_name_;
};

}  // namespace varnel
