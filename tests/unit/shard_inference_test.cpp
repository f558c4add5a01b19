// Which model file a peer's inference request may run on, the run's time limit and its prompt.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "varnel/shard_inference.hpp"
#include "varnel/shard_listener.hpp"

namespace {

namespace fs = std::filesystem;
using namespace varnel::shard_listener;
using varnel::testing::ScopedEnv;

class ModelFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("shard-inference-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "shards/sub");
        fs::create_directories(root_ / "cache");
        fs::create_directories(root_ / "elsewhere");
        for (const char* name : {"shards/shard-0.gguf", "shards/sub/x.gguf", "cache/m.gguf",
                                 "elsewhere/secret.gguf"}) {
            std::ofstream(root_ / name) << "GGUF";
        }
        fs::create_symlink(root_ / "elsewhere/secret.gguf", root_ / "shards/link-out.gguf");
        fs::create_symlink(root_ / "shards/shard-0.gguf", root_ / "elsewhere/link-in.gguf");
        fs::create_directory_symlink(root_ / "elsewhere", root_ / "shards/dir-out");
        allowed_ = {root_ / "shards", root_ / "cache"};
    }
    void TearDown() override { fs::remove_all(root_); }

    varnel::AIInferenceRequest request(std::optional<std::string> model_path,
                                       std::string model_name = "no-such-model") const {
        varnel::AIInferenceRequest r;
        r.model_name = std::move(model_name);
        r.model_path = std::move(model_path);
        r.input_data = "hello";
        return r;
    }

    fs::path root_;
    std::array<fs::path, 2> allowed_;
    ScopedEnv no_gguf_{"LLAMA_GGUF_PATH", std::nullopt};
};

TEST_F(ModelFiles, APeersModelPathMustBeAFileInTheNodesDirectories) {
    struct Case {
        std::string name;
        fs::path path;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"a shard file", root_ / "shards/shard-0.gguf", true},
        {"a file in a subdirectory", root_ / "shards/sub/x.gguf", true},
        {"a file in the model cache", root_ / "cache/m.gguf", true},
        {"dot-dot back inside", root_ / "shards/sub/../shard-0.gguf", true},
        {"a link from outside to a shard file", root_ / "elsewhere/link-in.gguf", true},
        {"a file outside", root_ / "elsewhere/secret.gguf", false},
        {"dot-dot out of the directory", root_ / "shards/../elsewhere/secret.gguf", false},
        {"a link inside pointing outside", root_ / "shards/link-out.gguf", false},
        {"through a directory link pointing outside", root_ / "shards/dir-out/secret.gguf", false},
        {"the directory itself", root_ / "shards", false},
        {"a missing file", root_ / "shards/none.gguf", false},
        {"a system file", "/etc/hostname", false},
        {"a relative path outside", "../../etc/hostname", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_file_inside(c.path, allowed_), c.allowed) << c.name;
        const auto chosen = choose_model_file(request(c.path.string()), allowed_);
        EXPECT_EQ(chosen.has_value(), c.allowed) << c.name;
        // A path that names nothing is passed over: no other file is found here.
        if (!c.allowed) {
            const bool named = fs::exists(c.path);
            EXPECT_TRUE(chosen.error().to_string().starts_with(named ? "model_path "
                                                                     : "No model file found"))
                << c.name << ": " << chosen.error();
        }
    }
}

TEST_F(ModelFiles, AModelNameWrittenAsAPathIsHeldToTheSameRule) {
    const auto outside = choose_model_file(
        request(std::nullopt, (root_ / "elsewhere/secret.gguf").string()), allowed_);
    ASSERT_FALSE(outside);
    EXPECT_TRUE(outside.error().to_string().starts_with("Model file ")) << outside.error();
    const auto inside = choose_model_file(
        request(std::nullopt, (root_ / "shards/shard-0.gguf").string()), allowed_);
    ASSERT_TRUE(inside) << inside.error();
    const auto nothing = choose_model_file(request(std::nullopt), allowed_);
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().to_string(), "No model file found for model \"no-such-model\"");
}

TEST_F(ModelFiles, WithoutAModelFileTheNodesOwnShardRuns) {
    const fs::path own = root_ / "shards/shard-0.gguf";
    const auto chosen = choose_model_file(request(std::nullopt), allowed_, own);
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(*chosen, own);
    // A model path of the peer's is still held to the rule, and a file outside stays refused.
    EXPECT_FALSE(choose_model_file(request("/etc/hostname"), allowed_, own));
    const auto outside =
        choose_model_file(request(std::nullopt), allowed_, root_ / "elsewhere/secret.gguf");
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().to_string(), "No model file found for model \"no-such-model\"");
}

TEST_F(ModelFiles, TheNodesOwnModelSettingIsTrusted) {
    ScopedEnv own("LLAMA_GGUF_PATH", (root_ / "elsewhere/secret.gguf").string());
    const auto chosen = choose_model_file(request(std::nullopt), allowed_);
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(*chosen, root_ / "elsewhere/secret.gguf");
    // A peer's path is still held to the rule.
    EXPECT_FALSE(choose_model_file(request("/etc/hostname"), allowed_));
}

TEST(ShardInference, TimeLimitAndPrompt) {
    EXPECT_EQ(inference_time_limit(std::nullopt), std::chrono::seconds(default_inference_seconds));
    EXPECT_EQ(inference_time_limit(0), std::chrono::seconds(1));
    EXPECT_EQ(inference_time_limit(30), std::chrono::seconds(30));
    EXPECT_EQ(inference_time_limit(4000000000u), std::chrono::seconds(max_inference_seconds));
    EXPECT_EQ(prompt_text("plain text"), "plain text");
    EXPECT_EQ(prompt_text(varnel::json::Value::parse(R"(["a",1])")), R"(["a",1])");
    EXPECT_EQ(prompt_text(nullptr), "null");
}

}  // namespace
