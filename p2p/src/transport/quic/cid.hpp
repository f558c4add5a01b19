// A QUIC connection id as a table key: its bytes held inline with their length. (A std::string
// of our 16-byte ids is past the short-string size and allocated on every lookup of a datagram.)
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include <ngtcp2/ngtcp2.h>

namespace p2p::quic {

struct CidKey {
    CidKey(const std::uint8_t* data, std::size_t size)
        : length(static_cast<std::uint8_t>(std::min(size, bytes.size()))) {
        std::copy_n(data, length, bytes.begin());
    }
    explicit CidKey(const ngtcp2_cid& cid) : CidKey(cid.data, cid.datalen) {}

    std::string_view view() const { return {reinterpret_cast<const char*>(bytes.data()), length}; }
    bool operator==(const CidKey& other) const { return view() == other.view(); }

    std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> bytes{};
    std::uint8_t length;
};

struct CidHash {
    std::size_t operator()(const CidKey& key) const {
        return std::hash<std::string_view>{}(key.view());
    }
};

}  // namespace p2p::quic
