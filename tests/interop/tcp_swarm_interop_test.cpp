// The stack's identify and ping over our TCP transport against js-libp2p: a swarm of ours with
// identify and ping, the js peer dialling it and it dialling the js peer. Each side identifies
// the other with the right PeerId and pings succeed both ways.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "js_peer.hpp"
#include "p2p/protocols/identify/behaviour.hpp"
#include "p2p/protocols/ping/behaviour.hpp"
#include "p2p/swarm/compose.hpp"
#include "p2p/swarm/swarm.hpp"
#include "varnel/quic_transport.hpp"

namespace varnel {
namespace {

using namespace std::chrono_literals;

struct Role {
    p2p::identify::Behaviour identify;
    p2p::ping::Behaviour ping;
    auto fields() { return std::tie(identify, ping); }
};
using Node = p2p::Composed<Role>;

// What our swarm has seen, filled on its strand and read by the test thread.
struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<p2p::Multiaddr> listen_addresses;
    std::set<std::string> identified;  // PeerIds whose identify arrived with a matching key
    std::set<std::string> pinged;      // PeerIds that answered a ping of ours

    template <typename Predicate>
    bool wait(Predicate done, std::chrono::seconds limit = 20s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return done(*this); });
    }
};

class TcpSwarmInterop : public ::testing::Test {
  protected:
    void SetUp() override {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
        p2p::identify::Config identify(identity_);
        identify.agent_version = "varnel-swarm-interop";
        swarm_ = std::make_unique<p2p::Swarm<Node>>(
            io_.get_executor(), std::move(*create_tcp_transport(identity_, io_.get_executor())),
            Node(Role{p2p::identify::Behaviour(identify),
                      p2p::ping::Behaviour(p2p::ping::Config{.timeout = 5s, .interval = 1s})}),
            identity_.peer_id());
        asio::co_spawn(swarm_->executor(), collect(), asio::detached);
    }

    // The swarm goes after the io_context has stopped: the event loop above is still waiting in
    // next_event() and must not resume into a destroyed swarm.
    void TearDown() override {
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
        swarm_.reset();
    }

    // Runs `f` on the swarm's strand and waits for it.
    template <typename F>
    void on_swarm(F f) {
        asio::co_spawn(
            swarm_->executor(),
            [f]() -> asio::awaitable<void> {
                f();
                co_return;
            },
            asio::use_future)
            .get();
    }

    asio::awaitable<void> collect() {
        for (;;) {
            auto event = co_await swarm_->next_event();
            std::lock_guard lock(seen_.mutex);
            if (auto* address = std::get_if<p2p::NewListenAddr>(&event)) {
                seen_.listen_addresses.push_back(address->address);
            } else if (event.index() == 0) {
                const auto& behaviour_event = std::get<0>(event);
                if (behaviour_event.index() == 0) {
                    if (auto* r =
                            std::get_if<p2p::identify::Received>(&std::get<0>(behaviour_event))) {
                        if (r->info.public_key.to_peer_id() == r->peer)
                            seen_.identified.insert(r->peer.to_base58());
                    }
                } else {
                    const auto& ping = std::get<1>(behaviour_event);
                    if (ping.result) seen_.pinged.insert(ping.peer.to_base58());
                }
            }
            seen_.changed.notify_all();
        }
    }

    // Identify and ping both ways between our swarm and the js peer.
    void expect_both_ways(interop::JsPeer& js, const std::string& js_peer) {
        EXPECT_TRUE(seen_.wait([&](Seen& s) { return s.identified.count(js_peer) > 0; }))
            << "no identify from the js peer";
        EXPECT_TRUE(seen_.wait([&](Seen& s) { return s.pinged.count(js_peer) > 0; }))
            << "no ping answer from the js peer";
        const auto identify = js.wait_for("identify");
        EXPECT_EQ(identify["peer"], identity_.peer_id().to_base58());
        EXPECT_EQ(identify["agentVersion"], "varnel-swarm-interop");
        js.send({{"cmd", "ping"}, {"peer", identity_.peer_id().to_base58()}});
        const auto ping = js.wait_for("ping");
        EXPECT_TRUE(ping.contains("rtt")) << ping.dump();
    }

    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
        io_.get_executor()};
    std::vector<std::thread> threads_;
    p2p::Keypair identity_ = p2p::Keypair::generate_ed25519();
    std::unique_ptr<p2p::Swarm<Node>> swarm_;
    Seen seen_;
};

TEST_F(TcpSwarmInterop, JsDialsOurSwarm) {
    on_swarm(
        [this] { ASSERT_TRUE(swarm_->listen_on(*p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0"))); });
    ASSERT_TRUE(seen_.wait([](Seen& s) { return !s.listen_addresses.empty(); }));
    p2p::Multiaddr address;
    {
        std::lock_guard lock(seen_.mutex);
        address = seen_.listen_addresses.front();
    }
    interop::JsPeer js("tcp_peer.mjs");
    const std::string js_peer = js.wait_for("ready")["peerId"];
    js.send({{"cmd", "dial"}, {"addr", address.with_peer_id(identity_.peer_id()).to_string()}});
    EXPECT_EQ(js.wait_for("dialed")["remotePeer"], identity_.peer_id().to_base58());
    expect_both_ways(js, js_peer);
}

TEST_F(TcpSwarmInterop, OurSwarmDialsJs) {
    interop::JsPeer js("tcp_peer.mjs");
    const auto ready = js.wait_for("ready");
    const std::string js_peer = ready["peerId"];
    const auto address = *p2p::Multiaddr::parse(ready["addrs"][0].get<std::string>());
    on_swarm([&] { ASSERT_TRUE(swarm_->dial(address)); });
    const auto connection = js.wait_for("connection");
    EXPECT_EQ(connection["remotePeer"], identity_.peer_id().to_base58());
    expect_both_ways(js, js_peer);
}

}  // namespace
}  // namespace varnel
