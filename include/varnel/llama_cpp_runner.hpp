// Local text generation with llama.cpp's command-line program `llama-cli`, run as a child
// process for one prompt at a time. The runner keeps no state between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace varnel {

// Where `llama-cli` is: the trimmed value of LLAMA_CPP_CLI when it is set and not blank (not
// checked for existence); else the first regular file among the llama.cpp build locations under
// the working directory; else "llama-cli" in a PATH directory, bare or with a PATHEXT extension
// (default ".EXE;.CMD;.BAT;.COM"). Nothing when none is found.
std::optional<std::filesystem::path> find_llama_cli();

// Runs `program` on the model file with
//   -m MODEL -n MAX_TOKENS --temp T.TTT --top-p P.PPP -t THREADS
// and the prompt plus a line feed on its standard input. Returns the generated text: standard
// output with the echoed prompt dropped and white space trimmed, or standard error when that is
// all the program wrote. Threads default to the processor count available, capped at 16 (4 when
// unknown). Errors: "Prompt is empty", "Model file not found: {}", "Failed to spawn llama-cli
// ({}): {}", "Failed to write prompt to llama-cli stdin: {}", "Failed to wait for llama-cli: {}",
// "llama-cli failed: {}", and "llama-cli timed out after {} s" when `time_limit` is given and
// passes first (the program is then killed). Blocks until the program has ended; the child is
// always reaped, also when feeding its input fails.
std::expected<std::string, std::string> run_llama_cli(
    const std::filesystem::path& program, const std::filesystem::path& model_path,
    std::string_view prompt, std::uint32_t max_tokens, double temperature, double top_p,
    std::optional<std::uint32_t> threads,
    std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

}  // namespace varnel
