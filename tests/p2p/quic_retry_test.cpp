// QUIC address validation under a flood of Initials: past the Retry threshold a client's first
// Initial gets a Retry and costs the node nothing, while a real client (which sends the token
// back) connects at once.
#include <chrono>
#include <mutex>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/address_v4.hpp>

#include "quic_pair.hpp"
#include "transport/quic/connection.hpp"
#include "transport/quic/endpoint.hpp"
#include "transport/quic/endpoint_group.hpp"
#include "transport/quic/tls.hpp"

namespace p2p::quic {
namespace {

using namespace std::chrono_literals;
using test::loopback;
using test::Node;

// Every event of `listener`, gathered on the node's run time.
struct ListenerLog {
    std::mutex mutex;
    std::size_t incoming = 0;
    std::size_t failed = 0;

    static asio::awaitable<void> gather(Listener& listener, std::shared_ptr<ListenerLog> log) {
        for (;;) {
            auto event = co_await listener.next();
            std::lock_guard lock(log->mutex);
            if (std::holds_alternative<ListenerIncoming>(event))
                ++log->incoming;
            else if (std::holds_alternative<ListenerIncomingError>(event))
                ++log->failed;
            else if (std::holds_alternative<ListenerClosed>(event))
                co_return;
        }
    }
    std::pair<std::size_t, std::size_t> counts() {
        std::lock_guard lock(mutex);
        return {incoming, failed};
    }
};

// Sends `count` real first Initials (each a ClientHello, each with fresh connection ids) to
// `target` from a socket that never reads: whatever the node answers, nobody hears it.
void flood_initials(Node& from, const asio::ip::udp::endpoint& target, int count) {
    auto tls = TlsContext::create(from.identity);
    ASSERT_TRUE(tls);
    auto group = std::make_shared<EndpointGroup>();
    auto endpoint = Endpoint::bind(from.io.get_executor(),
                                   asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0),
                                   *tls, Config{}, group, 0, Endpoint::PortSharing::alone);
    ASSERT_TRUE(endpoint);  // never started: its receive loop does not run
    for (int i = 0; i < count; ++i) {
        auto connection = from.run(
            [](std::shared_ptr<Endpoint> e,
               asio::ip::udp::endpoint to) -> asio::awaitable<Result<std::shared_ptr<Connection>>> {
                co_return Connection::connect(e, to, std::nullopt);
            }(*endpoint, target));
        ASSERT_TRUE(connection) << connection.error().message();
    }
}

TEST(QuicRetry, AFloodOfInitialsPastTheThresholdHoldsNoStateAndARealClientConnects) {
    struct Case {
        const char* name;
        std::size_t retry_threshold;
    };
    const Case cases[] = {
        {"past a threshold of 4", 4},
        {"every client gets a Retry", 0},
    };
    constexpr int flood = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Config server_config;
        server_config.listen_sockets = 1;
        server_config.retry_threshold = c.retry_threshold;
        server_config.handshake_timeout = 2000ms;  // half-open handshakes end soon
        Node server(server_config), flooder, client;
        auto listener = *server.transport->listen(loopback());
        const auto address = std::get<ListenerNewAddress>(server.run(listener->next())).address;
        auto log = std::make_shared<ListenerLog>();
        asio::co_spawn(server.io, ListenerLog::gather(*listener, log), asio::detached);

        const auto port = address.components()[1].value;
        const asio::ip::udp::endpoint target(asio::ip::address_v4::loopback(),
                                             static_cast<std::uint16_t>((port[0] << 8) | port[1]));
        flood_initials(flooder, target, flood);

        // A real client, right after the flood: connected (through a Retry once past the
        // threshold) well before the flood's half-open handshakes could have timed out.
        const auto dialled_at = std::chrono::steady_clock::now();
        auto dialled = client.run(client.transport->dial(address, server.identity.peer_id()));
        ASSERT_TRUE(dialled) << dialled.error().message();
        EXPECT_LT(std::chrono::steady_clock::now() - dialled_at, server_config.handshake_timeout);

        // Every flooded Initial past the threshold got a Retry and no connection: once the
        // half-open ones have timed out, at most `threshold` failed handshakes were held.
        std::this_thread::sleep_for(server_config.handshake_timeout + 1500ms);
        const auto [incoming, failed] = log->counts();
        EXPECT_EQ(incoming, 1u);
        EXPECT_LE(failed, c.retry_threshold);
        listener->close();
    }
}

}  // namespace
}  // namespace p2p::quic
