/*
 * Checks how AnnouncedAddresses orders listen addresses. Addresses go in one at a time, and each
 * take returns what may be announced now: a loopback address is held back until a reachable one
 * arrives, which comes out first with the held ones behind it in their reported order. What is
 * still held at the end comes out through release, which leaves nothing behind.
 */
#include "varnel/announced_addresses.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using varnel::shard_listener::AnnouncedAddresses;

p2p::Multiaddr addr(const std::string& text) {
    return *p2p::Multiaddr::parse(text);
}

std::vector<std::string> texts(const std::vector<p2p::Multiaddr>& addresses) {
    std::vector<std::string> out;
    for (const auto& a : addresses) out.push_back(a.to_string());
    return out;
}

TEST(AnnouncedAddresses, AReachableAddressGoesBeforeTheLoopbackOnesReportedEarlier) {
    const std::string lo = "/ip4/127.0.0.1/udp/4001/quic-v1";
    const std::string lo6 = "/ip6/::1/udp/4001/quic-v1";
    const std::string eth = "/ip4/10.9.0.3/udp/4001/quic-v1";
    const std::string wlan = "/ip4/192.168.1.5/udp/4001/quic-v1";
    const struct {
        const char* name;
        std::vector<std::string> reported;
        std::vector<std::vector<std::string>> handed;  // after each report
        std::vector<std::string> released;             // at the end
    } cases[] = {
        {"loopback first", {lo, lo6, eth, wlan}, {{}, {}, {eth, lo, lo6}, {wlan}}, {}},
        {"reachable first", {eth, lo}, {{eth}, {lo}}, {}},
        {"loopback only", {lo, lo6}, {{}, {}}, {lo, lo6}},
        {"nothing", {}, {}, {}},
    };
    for (const auto& c : cases) {
        AnnouncedAddresses order;
        // handed is indexed by i, so it needs one entry per reported address. In the first case
        // eth at i = 2 returns {eth, lo, lo6}, and wlan then returns only itself.
        for (std::size_t i = 0; i < c.reported.size(); ++i) {
            EXPECT_EQ(texts(order.take(addr(c.reported[i]))), c.handed[i]) << c.name << " " << i;
        }
        EXPECT_EQ(texts(order.release()), c.released) << c.name;
        EXPECT_TRUE(order.release().empty()) << c.name;
    }
}

TEST(AnnouncedAddresses, ALoopbackAddressAfterAReleaseIsHeldAgain) {
    AnnouncedAddresses order;
    EXPECT_TRUE(order.take(addr("/ip4/127.0.0.1/udp/1/quic-v1")).empty());
    EXPECT_EQ(order.release().size(), 1u);
    // A release does not count as having seen a reachable address, so the next loopback one is
    // held instead of being returned at once.
    EXPECT_TRUE(order.take(addr("/ip4/127.0.0.2/udp/1/quic-v1")).empty());
    EXPECT_EQ(
        texts(order.take(addr("/ip4/10.0.0.1/udp/1/quic-v1"))),
        (std::vector<std::string>{"/ip4/10.0.0.1/udp/1/quic-v1", "/ip4/127.0.0.2/udp/1/quic-v1"}));
}

}  // namespace
