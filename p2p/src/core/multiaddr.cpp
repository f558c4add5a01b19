/*
 * Converts multiaddrs between their text form, their binary form and a list of components, each a
 * protocol with its value in binary. One table gives every protocol a name and a ValueKind, and
 * the kind alone decides how a value is parsed, printed, sized and checked. parse() and
 * from_bytes() consume their input from the front, one component per round, and stop at the first
 * error with a message; to_string() and to_bytes() are the way back. The methods that add or
 * remove a component work on a copy and leave the original unchanged.
 */
#include "p2p/core/multiaddr.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "p2p/core/varint.hpp"

namespace p2p {
namespace {

enum class ValueKind { none, ip4, ip6, port, name, peer, u64 };

// One row of the table: supporting another protocol whose value has an existing kind takes only a
// new row, while a new kind needs a case in each switch over ValueKind.
struct ProtocolInfo {
    Protocol protocol;
    std::string_view name;
    ValueKind kind;
};

// The array size must be kept equal to the number of rows: with too few rows the rest would be
// zero-filled entries with empty names, which an empty token would match. The first row also
// serves as the fallback of info_of().
constexpr std::array<ProtocolInfo, 24> protocols{{
    {Protocol::Ip4, "ip4", ValueKind::ip4},
    {Protocol::Tcp, "tcp", ValueKind::port},
    {Protocol::Udp, "udp", ValueKind::port},
    {Protocol::Dns, "dns", ValueKind::name},
    {Protocol::Dns4, "dns4", ValueKind::name},
    {Protocol::Dns6, "dns6", ValueKind::name},
    {Protocol::Ip6, "ip6", ValueKind::ip6},
    {Protocol::P2pCircuit, "p2p-circuit", ValueKind::none},
    {Protocol::QuicV1, "quic-v1", ValueKind::none},
    {Protocol::P2p, "p2p", ValueKind::peer},
    {Protocol::Memory, "memory", ValueKind::u64},
    {Protocol::Dnsaddr, "dnsaddr", ValueKind::name},
    {Protocol::Ip6zone, "ip6zone", ValueKind::name},
    {Protocol::Quic, "quic", ValueKind::none},
    {Protocol::Tls, "tls", ValueKind::none},
    {Protocol::Sni, "sni", ValueKind::name},
    {Protocol::Noise, "noise", ValueKind::none},
    {Protocol::Ws, "ws", ValueKind::none},
    {Protocol::Wss, "wss", ValueKind::none},
    {Protocol::Http, "http", ValueKind::none},
    {Protocol::Https, "https", ValueKind::none},
    {Protocol::Webtransport, "webtransport", ValueKind::none},
    {Protocol::WebrtcDirect, "webrtc-direct", ValueKind::none},
    {Protocol::Webrtc, "webrtc", ValueKind::none},
}};

// Longest DNS name in presentation form.
constexpr std::size_t max_dns_name = 255;

const ProtocolInfo* find_protocol(std::uint64_t code) {
    for (const auto& info : protocols) {
        if (static_cast<std::uint64_t>(info.protocol) == code) return &info;
    }
    return nullptr;
}

const ProtocolInfo* find_protocol(std::string_view name) {
    // "ipfs" is the older name of "p2p".
    if (name == "ipfs") name = "p2p";
    // Only the lookup knows the old name, so "/ipfs/<id>" is printed again as "/p2p/<id>".
    for (const auto& info : protocols) {
        if (info.name == name) return &info;
    }
    return nullptr;
}

// Returns a reference, so it needs a row even when the lookup finds none. Components made by
// parse() and from_bytes() do not get there, as both store only protocols found in the table.
const ProtocolInfo& info_of(Protocol protocol) {
    const ProtocolInfo* info = find_protocol(static_cast<std::uint64_t>(protocol));
    return info != nullptr ? *info : protocols[0];
}

std::unexpected<std::string> error(std::string_view what) {
    return std::unexpected("invalid multiaddr: " + std::string(what));
}

// Words the error after the kind of value: "/tcp/70000" gives "invalid multiaddr: bad tcp port
// '70000'".
std::unexpected<std::string> bad_value(const ProtocolInfo& info, std::string_view value) {
    std::string_view noun;
    switch (info.kind) {
        case ValueKind::ip4:
        case ValueKind::ip6:
            noun = "address";
            break;
        case ValueKind::port:
            noun = "port";
            break;
        case ValueKind::name:
            noun = "name";
            break;
        case ValueKind::peer:
            noun = "peer id";
            break;
        case ValueKind::u64:
            noun = "number";
            break;
        case ValueKind::none:
            break;
    }
    return error("bad " + std::string(info.name) + " " + std::string(noun) + " '" +
                 std::string(value) + "'");
}

std::unexpected<std::string> unknown_code(std::uint64_t code) {
    // 16 hex digits hold any 64-bit code, so to_chars cannot run out of room. It writes no
    // terminator; result.ptr marks the end.
    char hex[17] = {};
    auto result = std::to_chars(hex, hex + 16, code, 16);
    return error("unknown protocol code 0x" + std::string(hex, result.ptr));
}

// A name must have 1 to 255 bytes. A '/' inside it would split into two tokens when the text form
// is parsed again.
bool valid_name(ByteSpan name) {
    return !name.empty() && name.size() <= max_dns_name &&
           std::ranges::none_of(name, [](std::uint8_t c) { return c == '/' || c == 0; });
}

// The binary value of one component from its text, or nothing when the text is malformed.
std::optional<Bytes> value_from_text(ValueKind kind, std::string_view text) {
    switch (kind) {
        case ValueKind::none:
            return Bytes{};
        case ValueKind::ip4:
        case ValueKind::ip6: {
            const std::string copy(text);  // inet_pton wants a terminated string
            // inet_pton writes exactly this many bytes, in network order, which is also the order
            // of the binary form.
            Bytes out(kind == ValueKind::ip4 ? 4 : 16);
            if (inet_pton(kind == ValueKind::ip4 ? AF_INET : AF_INET6, copy.c_str(), out.data()) !=
                1) {
                return std::nullopt;
            }
            return out;
        }
        case ValueKind::port: {
            unsigned port = 0;
            const char* end = text.data() + text.size();
            auto [ptr, ec] = std::from_chars(text.data(), end, port);
            // from_chars stops at the first character that is not a digit, so ptr != end is what
            // refuses "80x". 65535 passes and 65536 does not.
            if (text.empty() || ec != std::errc{} || ptr != end || port > 0xffff) {
                return std::nullopt;
            }
            // High byte first: 4001 is 0x0fa1 and becomes 0f a1.
            return Bytes{static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
        }
        case ValueKind::name: {
            Bytes out(as_bytes(text).begin(), as_bytes(text).end());
            if (!valid_name(out)) return std::nullopt;
            return out;
        }
        case ValueKind::peer: {
            auto peer = PeerId::parse(text);
            if (!peer) return std::nullopt;
            return peer->bytes();
        }
        case ValueKind::u64: {
            std::uint64_t number = 0;
            const char* end = text.data() + text.size();
            auto [ptr, ec] = std::from_chars(text.data(), end, number);
            if (text.empty() || ec != std::errc{} || ptr != end) return std::nullopt;
            Bytes out(8);
            // Fills the eight bytes from the last to the first, giving big-endian order: 258 ends
            // in 01 02 after six zero bytes.
            for (int i = 7; i >= 0; --i, number >>= 8)
                out[static_cast<std::size_t>(i)] = number & 0xff;
            return out;
        }
    }
    return std::nullopt;
}

// The reverse of value_from_text(). It has no way to report an error, so a value whose size does
// not fit its kind prints as "?"; such a value can come in through with(), which does not check
// it.
std::string value_to_text(ValueKind kind, const Bytes& value) {
    switch (kind) {
        case ValueKind::none:
            return {};
        case ValueKind::ip4:
        case ValueKind::ip6: {
            // The IPv6 length, terminator included, is large enough for IPv4 text too.
            char text[INET6_ADDRSTRLEN] = {};
            const int family = kind == ValueKind::ip4 ? AF_INET : AF_INET6;
            const std::size_t size = kind == ValueKind::ip4 ? 4 : 16;
            if (value.size() != size ||
                inet_ntop(family, value.data(), text, sizeof text) == nullptr) {
                return "?";
            }
            return text;
        }
        case ValueKind::port:
            if (value.size() != 2) return "?";
            return std::to_string((unsigned{value[0]} << 8) | value[1]);
        case ValueKind::name:
            return std::string(value.begin(), value.end());
        case ValueKind::peer: {
            auto peer = PeerId::from_bytes(value);
            return peer ? peer->to_base58() : "?";
        }
        case ValueKind::u64: {
            if (value.size() != 8) return "?";
            std::uint64_t number = 0;
            // Reads the bytes back most significant first, matching the order value_from_text()
            // writes.
            for (std::uint8_t b : value) number = (number << 8) | b;
            return std::to_string(number);
        }
    }
    return "?";
}

// Size of a fixed-size value, or 0 for none, or nothing for length-prefixed values.
std::optional<std::size_t> fixed_size(ValueKind kind) {
    switch (kind) {
        case ValueKind::none:
            return 0;
        case ValueKind::ip4:
            return 4;
        case ValueKind::ip6:
            return 16;
        case ValueKind::port:
            return 2;
        case ValueKind::u64:
            return 8;
        case ValueKind::name:
        case ValueKind::peer:
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::string_view protocol_name(Protocol protocol) {
    return info_of(protocol).name;
}

std::expected<Multiaddr, std::string> Multiaddr::parse(std::string_view text) {
    if (!text.starts_with('/')) return error("'" + std::string(text) + "' does not start with '/'");
    text.remove_prefix(1);
    // Forgives one trailing slash. A second one leaves an empty token, which fails as an unknown
    // protocol.
    if (text.ends_with('/')) text.remove_suffix(1);
    if (text.empty()) return error("empty address");

    // Splits off the next '/'-separated token.
    auto next_token = [&text]() {
        const auto slash = text.find('/');
        std::string_view token = text.substr(0, slash);
        // Without a slash the token is all the remaining text, and text becomes empty.
        text = slash == std::string_view::npos ? std::string_view{} : text.substr(slash + 1);
        return token;
    };
    Multiaddr address;
    bool more = true;
    while (more) {
        more = text.find('/') != std::string_view::npos;
        const std::string_view name = next_token();
        const ProtocolInfo* info = find_protocol(name);
        if (info == nullptr) return error("unknown protocol '" + std::string(name) + "'");
        Bytes value;
        if (info->kind != ValueKind::none) {
            if (!more) return error("missing value for " + std::string(info->name));
            more = text.find('/') != std::string_view::npos;
            const std::string_view value_text = next_token();
            auto parsed = value_from_text(info->kind, value_text);
            if (!parsed) return bad_value(*info, value_text);
            value = std::move(*parsed);
        }
        address.components_.push_back({info->protocol, std::move(value)});
    }
    return address;
}

std::expected<Multiaddr, std::string> Multiaddr::from_bytes(ByteSpan bytes) {
    if (bytes.empty()) return error("empty address");
    Multiaddr address;
    while (!bytes.empty()) {
        auto code = decode_varint(bytes, UINT32_MAX);
        if (!code || !*code) return error("bad protocol code");
        const ProtocolInfo* info = find_protocol((*code)->value);
        if (info == nullptr) return unknown_code((*code)->value);
        bytes = bytes.subspan((*code)->size);
        std::size_t size = 0;
        if (auto fixed = fixed_size(info->kind)) {
            size = *fixed;
        } else {
            auto length = decode_varint(bytes, UINT64_MAX);
            if (!length || !*length) return error("bad length of " + std::string(info->name));
            bytes = bytes.subspan((*length)->size);
            // Where size_t has 32 bits a plain cast could turn a huge length into a small one that
            // passes the check below; clamped to SIZE_MAX it stays too large.
            size = static_cast<std::size_t>(std::min<std::uint64_t>((*length)->value, SIZE_MAX));
        }
        // Comes before the copy, so a length claimed by the input never allocates more than the
        // input holds.
        if (size > bytes.size()) return error("truncated " + std::string(info->name) + " value");
        Bytes value(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
        bytes = bytes.subspan(size);
        // For the fixed-size kinds any bytes of the right length are a value. Names and peer ids
        // have rules of their own, checked here so that binary input is held to the same ones as
        // text.
        if (info->kind == ValueKind::name && !valid_name(value)) {
            return error("bad " + std::string(info->name) + " name");
        }
        if (info->kind == ValueKind::peer && !PeerId::from_bytes(value)) {
            return error("bad p2p peer id");
        }
        address.components_.push_back({info->protocol, std::move(value)});
    }
    return address;
}

std::string Multiaddr::to_string() const {
    std::string text;
    for (const auto& component : components_) {
        const ProtocolInfo& info = info_of(component.protocol);
        text += '/';
        text += info.name;
        if (info.kind != ValueKind::none) {
            text += '/';
            text += value_to_text(info.kind, component.value);
        }
    }
    return text;
}

Bytes Multiaddr::to_bytes() const {
    Bytes out;
    for (const auto& component : components_) {
        append_varint(out, static_cast<std::uint64_t>(component.protocol));
        // Tests for an empty optional, not for zero: a protocol without a value has the fixed size
        // 0 and gets no length byte, while names and peer ids get theirs even though the value
        // knows its size.
        if (!fixed_size(info_of(component.protocol).kind)) {
            append_varint(out, component.value.size());
        }
        out.insert(out.end(), component.value.begin(), component.value.end());
    }
    return out;
}

// The value must already be in binary form and fit the protocol, for example two big-endian bytes
// for a port; nothing here checks it.
Multiaddr Multiaddr::with(Protocol protocol, Bytes value) const {
    Multiaddr copy = *this;
    copy.components_.push_back({protocol, std::move(value)});
    return copy;
}

Multiaddr Multiaddr::with_peer_id(const PeerId& peer) const {
    return with(Protocol::P2p, peer.bytes());
}

// Looks at the last component only. An address ending in /p2p/<id>/p2p-circuit therefore has no
// peer id here, as that id is followed by another component.
std::optional<PeerId> Multiaddr::peer_id() const {
    if (components_.empty() || components_.back().protocol != Protocol::P2p) return std::nullopt;
    auto peer = PeerId::from_bytes(components_.back().value);
    if (!peer) return std::nullopt;
    return *peer;
}

// Removes one trailing p2p component at most; without one, an empty address included, the copy is
// returned as it is.
Multiaddr Multiaddr::without_peer_id() const {
    Multiaddr copy = *this;
    if (!copy.components_.empty() && copy.components_.back().protocol == Protocol::P2p) {
        copy.components_.pop_back();
    }
    return copy;
}

}  // namespace p2p
