// Multiaddr: self-describing network addresses in their text ("/ip4/127.0.0.1/udp/4001/quic-v1")
// and binary forms. Supported protocols: ip4, ip6, tcp, udp, quic-v1, p2p, p2p-circuit, dns,
// dns4, dns6, and memory (/memory/N, the in-process test transport). The protocols that other
// peers put in their listen addresses are read and written too, so that such an address is kept
// whole even though no transport of ours dials it: dnsaddr, ip6zone, quic, tls, sni, noise, ws,
// wss, http, https, webtransport, webrtc-direct, webrtc (not certhash, whose value has its own
// text encoding).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/core/bytes.hpp"
#include "p2p/core/error.hpp"
#include "p2p/core/peer_id.hpp"

namespace p2p {

// Protocol codes of the multicodec table.
enum class Protocol : std::uint32_t {
    Ip4 = 0x04,
    Tcp = 0x06,
    Udp = 0x0111,
    Dns = 0x35,
    Dns4 = 0x36,
    Dns6 = 0x37,
    Ip6 = 0x29,
    P2pCircuit = 0x0122,
    QuicV1 = 0x01cd,  // 0x01cc is the older draft "quic"
    P2p = 0x01a5,
    Memory = 0x0309,  // in-process transport: an unsigned 64-bit "port"
    // Parsed and printed only.
    Dnsaddr = 0x38,
    Ip6zone = 0x2a,
    Quic = 0x01cc,
    Tls = 0x01c0,
    Sni = 0x01c1,
    Noise = 0x01c6,
    Ws = 0x01dd,
    Wss = 0x01de,
    Http = 0x01e0,
    Https = 0x01bb,
    Webtransport = 0x01d1,
    WebrtcDirect = 0x0118,
    Webrtc = 0x0119,
};

// The protocol's name in the text form ("ip4", "quic-v1").
std::string_view protocol_name(Protocol protocol);

// One component: its protocol and the value in binary form (empty when the protocol has none).
struct Component {
    Protocol protocol;
    Bytes value;
    friend auto operator<=>(const Component&, const Component&) = default;
};

class Multiaddr {
  public:
    Multiaddr() = default;

    // Text form. The error names the component that is wrong, for example
    // "invalid multiaddr: bad ip4 address 'example.com'", "invalid multiaddr: unknown protocol
    // 'foo'", "invalid multiaddr: missing value for tcp". A /p2p value may be base58btc or a
    // CID; "ipfs" is read as "p2p"; one trailing '/' is ignored; the empty address is refused.
    static std::expected<Multiaddr, std::string> parse(std::string_view text);
    // Binary form, with every value checked as in the text form (a /p2p value must be a valid
    // PeerId multihash). Never reads past `bytes`.
    static std::expected<Multiaddr, std::string> from_bytes(ByteSpan bytes);

    std::string to_string() const;
    Bytes to_bytes() const;
    const std::vector<Component>& components() const { return components_; }
    bool empty() const { return components_.empty(); }

    // A copy with one more component at the end; `value` must be in the protocol's binary form
    // (4 or 16 address bytes, 2 big-endian port bytes, name bytes, PeerId multihash).
    Multiaddr with(Protocol protocol, Bytes value = {}) const;
    Multiaddr with_peer_id(const PeerId& peer) const;
    // The PeerId of the last /p2p component, if any.
    std::optional<PeerId> peer_id() const;
    // A copy without a trailing /p2p component.
    Multiaddr without_peer_id() const;

    friend auto operator<=>(const Multiaddr&, const Multiaddr&) = default;

  private:
    std::vector<Component> components_;
};

}  // namespace p2p
