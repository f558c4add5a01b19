// Test support: file contents for tests that move files around: reproducible random bytes,
// and a whole file read back.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace varnel::testing {

// `size` bytes that `seed` decides (the same bytes for the same seed).
inline std::string random_bytes(std::uint64_t size, std::uint64_t seed = 7) {
    std::string bytes(size, '\0');
    std::mt19937_64 random(seed);
    for (std::uint64_t i = 0; i < size; i += 8) {
        const std::uint64_t word = random();
        std::memcpy(bytes.data() + i, &word, std::min<std::uint64_t>(8, size - i));
    }
    return bytes;
}

// The whole file at `path` (empty when it cannot be read).
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace varnel::testing
