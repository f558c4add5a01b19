/*
 * Pins down how multiaddrs are read, written and converted, mostly through tables of literal
 * inputs and expected results. Text goes through Multiaddr::parse and bytes through
 * Multiaddr::from_bytes; both yield either an address or an error string, and those strings are
 * compared in full, so rewording a message breaks rows here. The later tests build on parse to
 * check the peer id suffix, the conversion to and from IP endpoints, the loopback check and the
 * filter on listed addresses. They dereference the parse result unchecked, so their literals must
 * be valid addresses.
 */
#include "p2p/core/multiaddr.hpp"

#include <gtest/gtest.h>

#include "hex.hpp"
#include "p2p/core/multiaddr_ip.hpp"

namespace p2p {
namespace {

using test::from_hex;
using test::to_hex;

// The same peer also appears below as raw bytes in two hex strings and in a second text spelling
// starting with "bafz", so changing this id means changing those literals too.
constexpr const char* ed_peer = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";

TEST(Multiaddr, TextAndBinaryRoundTrips) {
    // Binary forms as @multiformats/multiaddr 13 encodes them.
    const struct {
        std::string text;
        // A protocol code, then its value, for each component. Fixed-size values follow directly:
        // /tcp/4001 is 06 0fa1, the port in big-endian order. Names and peer ids carry a length
        // first: /dns6/h is 37 01 68. Codes above 127 take a two-byte varint: udp is 91 02, which
        // is 0x11 + 2 * 128 = 273.
        const char* hex;
    } cases[] = {
        {"/ip4/127.0.0.1/tcp/4001", "047f000001060fa1"},
        {"/ip6/::1/udp/4001/quic-v1", "290000000000000000000000000000000191020fa1cd03"},
        {"/ip6/2001:db8::8a2e:370:7334/tcp/443", "2920010db80000000000008a2e037073340601bb"},
        {"/ip6/fe80::1/tcp/1", "29fe800000000000000000000000000001060001"},
        {"/dns4/example.com/tcp/80", "360b6578616d706c652e636f6d060050"},
        {"/dns6/h/tcp/65535", "37016806ffff"},
        {"/memory/5", "89060000000000000005"},
        {"/dns/a.b/udp/1/quic-v1/p2p/" + std::string(ed_peer),
         "3503612e6291020001cd03a503260024080112202ffa35a99d3a3cfbb17bb7c1dc5561b18a8dcca4df38dc6"
         "13ea859c37eb1336b"},
        {"/ip4/1.2.3.4/tcp/1/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N/p2p-circuit/p2p/" +
             std::string(ed_peer),
         "0401020304060001a5032212209dff3b17d74cf4d38a50d8b6383e92d181a10395a5e73a726dcccbd21bf6f0"
         "b9a202a503260024080112202ffa35a99d3a3cfbb17bb7c1dc5561b18a8dcca4df38dc613ea859c37eb1336"
         "b"},
        // Shapes that other peers advertise, kept whole though no transport of ours dials them.
        {"/dnsaddr/bootstrap.libp2p.io", "3813626f6f7473747261702e6c69627032702e696f"},
        {"/ip4/1.2.3.4/udp/1/quic", "040102030491020001cc03"},
        {"/ip4/1.2.3.4/tcp/1/tls/sni/example.com/ws",
         "0401020304060001c003c1030b6578616d706c652e636f6ddd03"},
        {"/ip4/1.2.3.4/tcp/1/wss", "0401020304060001de03"},
        {"/ip4/1.2.3.4/tcp/1/noise", "0401020304060001c603"},
        {"/ip4/1.2.3.4/udp/1/quic-v1/webtransport", "040102030491020001cd03d103"},
        {"/ip4/1.2.3.4/udp/1/webrtc-direct", "0401020304910200019802"},
        {"/p2p-circuit/webrtc", "a2029902"},
        {"/ip4/1.2.3.4/tcp/1/http", "0401020304060001e003"},
        {"/ip4/1.2.3.4/tcp/1/https", "0401020304060001bb03"},
        {"/ip6zone/eth0/ip6/fe80::1/tcp/1", "2a046574683029fe800000000000000000000000000001060001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = Multiaddr::parse(c.text);
        ASSERT_TRUE(parsed) << parsed.error();
        // Holds only for text that is already in canonical form; a row with another accepted
        // spelling belongs in the next test.
        EXPECT_EQ(parsed->to_string(), c.text);
        EXPECT_EQ(to_hex(parsed->to_bytes()), c.hex);
        // Decodes the literal rather than the bytes just produced, so a mistake made alike in
        // encoding and decoding cannot cancel itself out.
        auto decoded = Multiaddr::from_bytes(from_hex(c.hex));
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(*decoded, *parsed);
    }
}

// Parsing accepts more than to_string writes: a trailing slash is dropped, an IPv6 address is
// compressed, port 080 is read as decimal 80, ipfs becomes p2p, and a peer id given in its longer
// spelling comes out in the short one.
TEST(Multiaddr, OtherSpellingsComeOutCanonical) {
    const struct {
        const char* text;
        std::string canonical;
    } cases[] = {
        {"/ip4/1.2.3.4/tcp/4001/", "/ip4/1.2.3.4/tcp/4001"},
        {"/ip6/0:0:0:0:0:0:0:1/tcp/1", "/ip6/::1/tcp/1"},
        {"/ip4/1.2.3.4/tcp/080", "/ip4/1.2.3.4/tcp/80"},
        {"/ipfs/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N",
         "/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N"},
        {"/p2p/bafzaajaiaejcal72gwuz2or47oyxxn6b3rkwdmmkrxgkjxzy3rqt5kczyn7lcm3l",
         "/p2p/" + std::string(ed_peer)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = Multiaddr::parse(c.text);
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(parsed->to_string(), c.canonical);
    }
}

// The empty parts show how slashes are read. A final slash adds nothing, so "/tcp/" and "/tcp"
// both lack a value, whereas "/dns4//tcp/1" has a value that is empty and therefore a bad name.
// Where a protocol name is expected, as in "//tcp", the empty text is an unknown protocol. Leading
// zeros are refused in an IPv4 address although a port may have them.
TEST(Multiaddr, TextErrorsNameTheWrongComponent) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"", "invalid multiaddr: '' does not start with '/'"},
        {"ip4/1.2.3.4", "invalid multiaddr: 'ip4/1.2.3.4' does not start with '/'"},
        {"/", "invalid multiaddr: empty address"},
        {"/ip4/example.com/tcp/1", "invalid multiaddr: bad ip4 address 'example.com'"},
        {"/ip4/1.2.3.4.5", "invalid multiaddr: bad ip4 address '1.2.3.4.5'"},
        {"/ip4/01.2.3.4", "invalid multiaddr: bad ip4 address '01.2.3.4'"},
        {"/ip6/1.2.3.4", "invalid multiaddr: bad ip6 address '1.2.3.4'"},
        {"/ip6/fe80::1%eth0/tcp/1", "invalid multiaddr: bad ip6 address 'fe80::1%eth0'"},
        {"/ip4/1.2.3.4/tcp/65536", "invalid multiaddr: bad tcp port '65536'"},
        {"/ip4/1.2.3.4/udp/-1", "invalid multiaddr: bad udp port '-1'"},
        {"/ip4/1.2.3.4/tcp/", "invalid multiaddr: missing value for tcp"},
        {"/ip4/1.2.3.4/tcp", "invalid multiaddr: missing value for tcp"},
        {"/ip4/1.2.3.4/udp/1/quic-v2", "invalid multiaddr: unknown protocol 'quic-v2'"},
        {"/ip4/1.2.3.4//tcp/1", "invalid multiaddr: unknown protocol ''"},
        {"/dns4//tcp/1", "invalid multiaddr: bad dns4 name ''"},
        {"/p2p/QmNotAPeer", "invalid multiaddr: bad p2p peer id 'QmNotAPeer'"},
        {"/ip4/1.2.3.4/tcp/1/p2p/12D3KooWD3eck",
         "invalid multiaddr: bad p2p peer id '12D3KooWD3eck'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = Multiaddr::parse(c.text);
        // The streamed message is evaluated only when the assertion fails, which is when parsed
        // does hold an address, so the dereference is valid.
        ASSERT_FALSE(parsed) << parsed->to_string();
        EXPECT_EQ(parsed.error(), c.error);
    }
}

// Separates values cut short from complete but unacceptable ones: 36 05 616263 promises five bytes
// and has three, so it is truncated, while 36 00 is whole but names nothing. The last two rows sit
// on either side of the 64-bit limit. Nine ff bytes fill 63 bits; a tenth byte of 01 gives the
// largest 64-bit length, which is merely longer than the input, while 02 no longer fits and makes
// the length itself bad.
TEST(Multiaddr, BinaryErrorsNameTheWrongComponent) {
    const struct {
        const char* hex;
        const char* error;
    } cases[] = {
        {"", "invalid multiaddr: empty address"},
        {"047f0000", "invalid multiaddr: truncated ip4 value"},
        {"047f000001060f", "invalid multiaddr: truncated tcp value"},
        {"2900", "invalid multiaddr: truncated ip6 value"},
        {"3605616263", "invalid multiaddr: truncated dns4 value"},
        {"3600", "invalid multiaddr: bad dns4 name"},
        {"36022f61", "invalid multiaddr: bad dns4 name"},  // a '/' in the name
        {"a50303aabb", "invalid multiaddr: truncated p2p value"},
        {"a50302aabb", "invalid multiaddr: bad p2p peer id"},
        {"a503021220", "invalid multiaddr: bad p2p peer id"},
        {"ff01", "invalid multiaddr: unknown protocol code 0xff"},
        {"80", "invalid multiaddr: bad protocol code"},
        {"8000", "invalid multiaddr: bad protocol code"},  // overlong
        {"a503ffffffffffffffffff02", "invalid multiaddr: bad length of p2p"},
        {"a503ffffffffffffffffff01", "invalid multiaddr: truncated p2p value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        auto decoded = Multiaddr::from_bytes(from_hex(c.hex));
        ASSERT_FALSE(decoded) << decoded->to_string();
        EXPECT_EQ(decoded.error(), c.error);
    }
}

TEST(Multiaddr, PeerIdSuffix) {
    const auto base = *Multiaddr::parse("/ip4/1.2.3.4/udp/1/quic-v1");
    const auto peer = *PeerId::parse(ed_peer);
    EXPECT_FALSE(base.peer_id());
    // with_peer_id returns a new address and leaves base as it was, which the comparisons with
    // base below rely on.
    const Multiaddr full = base.with_peer_id(peer);
    EXPECT_EQ(full.to_string(), "/ip4/1.2.3.4/udp/1/quic-v1/p2p/" + std::string(ed_peer));
    EXPECT_EQ(full.peer_id(), peer);
    EXPECT_EQ(full.without_peer_id(), base);
    // Removing a peer id that is not there changes nothing, so callers need not check first.
    EXPECT_EQ(base.without_peer_id(), base);
    // Only a trailing /p2p names the peer to authenticate; a relay's id in the middle does not.
    EXPECT_FALSE(full.with(Protocol::P2pCircuit).peer_id());
}

TEST(MultiaddrIp, EndpointConversions) {
    const auto v4 = make_ip_multiaddr(asio::ip::make_address("127.0.0.1"), Protocol::Udp, 4001);
    EXPECT_EQ(v4.to_string(), "/ip4/127.0.0.1/udp/4001");
    const auto v6 = make_ip_multiaddr(asio::ip::make_address("::1"), Protocol::Tcp, 65535);
    EXPECT_EQ(v6.to_string(), "/ip6/::1/tcp/65535");

    // A component after the port does not get in the way: the endpoint is taken from the leading
    // IP address and port.
    auto endpoint = ip_endpoint(v6.with(Protocol::P2pCircuit), Protocol::Tcp);
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->address, asio::ip::make_address("::1"));
    EXPECT_EQ(endpoint->port, 65535);
    // There is no endpoint when the transport differs from the one asked for, when the host is a
    // DNS name, or when no port follows the address.
    EXPECT_FALSE(ip_endpoint(v6, Protocol::Udp));
    EXPECT_FALSE(ip_endpoint(*Multiaddr::parse("/dns4/a/tcp/1"), Protocol::Tcp));
    EXPECT_FALSE(ip_endpoint(*Multiaddr::parse("/ip4/1.2.3.4"), Protocol::Tcp));
}

TEST(MultiaddrIp, LoopbackAddresses) {
    const struct {
        const char* address;
        bool loopback;
    } cases[] = {
        {"/ip4/127.0.0.1/udp/4001/quic-v1", true},
        {"/ip4/127.255.0.9/udp/1/quic-v1", true},
        {"/ip6/::1/udp/4001/quic-v1", true},
        {"/ip4/10.0.0.1/udp/4001/quic-v1", false},
        {"/ip4/128.0.0.1/udp/4001/quic-v1", false},
        {"/ip6/::2/udp/4001/quic-v1", false},
        {"/ip6/1::1/udp/4001/quic-v1", false},
        {"/dns4/localhost/udp/4001/quic-v1", false},
        {"/memory/7", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_loopback(*Multiaddr::parse(c.address)), c.loopback) << c.address;
    }
}

// What a remote peer is told: loopback addresses only when there is nothing else, order kept.
TEST(MultiaddrIp, ReachableFromOtherHosts) {
    const std::string lo = "/ip4/127.0.0.1/udp/4001/quic-v1";
    const std::string lo6 = "/ip6/::1/udp/4001/quic-v1";
    const std::string eth = "/ip4/10.9.0.3/udp/4001/quic-v1";
    const std::string wlan = "/ip4/192.168.1.4/udp/4001/quic-v1";
    const struct {
        // Kept as text so that a row can be written from the names above; a list of only lo and
        // lo6 must come back whole, not empty.
        std::vector<std::string> listed;
        std::vector<std::string> reachable;
    } cases[] = {
        {{}, {}},
        {{lo, eth}, {eth}},
        {{wlan, lo6, eth}, {wlan, eth}},
        {{lo, lo6}, {lo, lo6}},
    };
    for (const auto& c : cases) {
        std::vector<Multiaddr> listed;
        for (const auto& a : c.listed) listed.push_back(*Multiaddr::parse(a));
        // Turned back into text and compared as a vector, so a change of order fails as much as a
        // missing address.
        std::vector<std::string> reachable;
        for (const auto& a : reachable_from_other_hosts(listed)) reachable.push_back(a.to_string());
        EXPECT_EQ(reachable, c.reachable) << c.listed.size();
    }
}

}  // namespace
}  // namespace p2p
