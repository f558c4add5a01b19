// The QUIC transport over a path with delay and loss: a relay between the two nodes holds every
// datagram for a while and drops some, as a long lossy link does.
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <future>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_future.hpp>

#include "p2p/core/multiaddr.hpp"
#include "quic_pair.hpp"
#include "read_to_end.hpp"
#include "transport/quic/connection.hpp"
#include "transport/quic/muxer.hpp"

namespace p2p::quic {

// What a test needs of a connection's insides.
struct ConnectionProbe {
    // The sender's congestion window, in bytes.
    static std::uint64_t congestion_window(const Muxer& muxer) {
        auto connection = connection_of(muxer);
        std::lock_guard lock(connection->mutex());
        ngtcp2_conn_stat stat;
        ngtcp2_conn_get_conn_stat(connection->conn_, &stat);
        return stat.cwnd;
    }
};

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::loopback;
using test::Node;

// A UDP relay on loopback between one client and `server`: each datagram waits `delay` and
// one in `1 / loss` is dropped (a fixed seed, so every run drops the same ones).
class LossyRelay {
  public:
    LossyRelay(const asio::ip::udp::endpoint& server, Clock::duration delay, double loss)
        : socket_(io_, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)),
          server_(server),
          delay_(delay),
          loss_(loss),
          thread_([this] { run(); }) {}
    ~LossyRelay() {
        stop_ = true;
        thread_.join();
    }
    std::uint16_t port() const { return socket_.local_endpoint().port(); }
    std::size_t dropped() const { return dropped_; }
    std::size_t relayed() const { return relayed_; }

  private:
    struct Held {
        Clock::time_point due;
        asio::ip::udp::endpoint to;
        std::vector<std::uint8_t> data;
    };

    void run() {
        std::mt19937 random(7);
        std::bernoulli_distribution drop(loss_);
        std::deque<Held> held;
        std::vector<std::uint8_t> buffer(65536);
        asio::ip::udp::endpoint client;
        socket_.non_blocking(true);
        while (!stop_) {
            pollfd fd{socket_.native_handle(), POLLIN, 0};
            ::poll(&fd, 1, 1);
            for (;;) {
                asio::ip::udp::endpoint from;
                std::error_code ec;
                const std::size_t n = socket_.receive_from(asio::buffer(buffer), from, 0, ec);
                if (ec) break;
                if (from != server_) client = from;
                const auto to = from == server_ ? client : server_;
                if (drop(random)) {
                    ++dropped_;
                    continue;
                }
                held.push_back({Clock::now() + delay_, to, {buffer.begin(), buffer.begin() + n}});
            }
            while (!held.empty() && held.front().due <= Clock::now()) {
                std::error_code ec;
                socket_.send_to(asio::buffer(held.front().data), held.front().to, 0, ec);
                ++relayed_;
                held.pop_front();
            }
        }
    }

    asio::io_context io_;
    asio::ip::udp::socket socket_;
    const asio::ip::udp::endpoint server_;
    const Clock::duration delay_;
    const double loss_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> dropped_{0}, relayed_{0};
    std::thread thread_;
};

// One stream of 8 MiB arrives whole over 20 ms each way with 1 % of the datagrams lost, and
// the sender's congestion window is still wide at the end: a controller that cuts it at every
// loss is left with a few tens of KB here (0.6 MiB/s), the window checked for carries several
// MiB/s over this round trip.
TEST(QuicLossyPath, StreamArrivesWholeOverDelayAndLoss) {
    Node server, client;
    auto listener = *server.transport->listen(loopback());
    auto address = std::get<ListenerNewAddress>(server.run(listener->next())).address;
    const auto server_port = static_cast<std::uint16_t>(
        std::stoi(address.to_string().substr(address.to_string().rfind("/udp/") + 5)));
    LossyRelay relay({asio::ip::address_v4::loopback(), server_port}, 20ms, 0.01);
    const auto via_relay =
        *Multiaddr::parse(fmt::format("/ip4/127.0.0.1/udp/{}/quic-v1", relay.port()));
    auto dialled = client.run(client.transport->dial(via_relay, server.identity.peer_id()), 30s);
    ASSERT_TRUE(dialled) << dialled.error().message();
    auto incoming = server.run(listener->next(), 30s);
    auto server_side = std::move(std::get<ListenerIncoming>(incoming).connection);

    Bytes data(8 * 1024 * 1024);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 13 + i / 4099);
    const auto began = Clock::now();
    auto stream = *client.run(dialled->muxer->open_stream());
    auto written = asio::co_spawn(client.io, stream->write(data), asio::use_future);
    auto accepted = *server.run(server_side.muxer->accept_stream());
    auto reading = std::async([&] { return server.run(p2p::test::read_to_end(*accepted), 120s); });
    ASSERT_EQ(written.wait_for(120s), std::future_status::ready);
    ASSERT_TRUE(written.get());
    ASSERT_TRUE(client.run(stream->close()));
    auto received = reading.get();
    const std::uint64_t window = ConnectionProbe::congestion_window(*dialled->muxer);
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    ASSERT_TRUE(received);
    EXPECT_TRUE(*received == data);
    EXPECT_GT(relay.dropped(), 0u);
    EXPECT_GE(window, 256u * 1024);
    std::printf(
        "8 MiB over 20 ms each way with 1 %% loss: %.2f s (%.2f MiB/s), %zu of %zu "
        "datagrams dropped, congestion window %llu bytes\n",
        seconds, 8 / seconds, relay.dropped(), relay.dropped() + relay.relayed(),
        static_cast<unsigned long long>(window));
}

}  // namespace
}  // namespace p2p::quic
