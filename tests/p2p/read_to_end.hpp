// Test support: everything a stream delivers until its end.
#pragma once

#include <cstddef>

#include <asio/awaitable.hpp>

#include "p2p/core/error.hpp"
#include "p2p/core/stream.hpp"

namespace p2p::test {

// Reads `stream` until its end, at most `chunk` bytes a read (small chunks exercise a stream's
// partial reads); the error of the first read that fails.
inline asio::awaitable<Result<Bytes>> read_to_end(Stream& stream, std::size_t chunk = 65536) {
    Bytes all;
    Bytes buffer(chunk);
    for (;;) {
        auto n = co_await stream.read_some(buffer);
        if (!n) co_return fail(n.error());
        if (*n == 0) co_return all;
        all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    }
}

}  // namespace p2p::test
