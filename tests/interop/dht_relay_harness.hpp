// Both sides of the Kademlia and relay interop tests. JsNode runs dht_relay_peer.mjs under
// Node 22 and talks JSON lines with it. OurNode is our stack with the bootstrap node's own
// behaviour (varnel::server::make_behaviour: Kademlia, identify, ping, relay) over QUIC, or over
// QUIC and TCP (the dual transport), on 127.0.0.1, run on its own thread; like the bootstrap node
// it feeds identify's reports to Kademlia (node::learn_identified_addresses), and it keeps the
// diagnostic text of every Kademlia and relay event.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <nlohmann/json.hpp>

#include "p2p/core/identity.hpp"
#include "p2p/swarm/swarm.hpp"
#include "varnel/node_driver.hpp"
#include "varnel/quic_transport.hpp"
#include "varnel/server.hpp"

#include "../support/process.hpp"

namespace varnel::interop {

using namespace std::chrono_literals;
using nlohmann::json;

class JsNode {
  public:
    explicit JsNode(std::vector<std::string> flags = {})
        : process_(VARNEL_NODE, script_arguments(std::move(flags)),
                   {.stdin_pipe = true, .stderr_pipe = false}) {
        const json hello = read_json(30s);
        peer = hello.at("peer").get<std::string>();
        for (const auto& a : hello.at("addrs")) addrs.push_back(a.get<std::string>());
    }

    json call(const json& command, std::chrono::milliseconds limit = 60s) {
        if (!process_.write(command.dump() + "\n"))
            throw std::runtime_error("write to node failed");
        return read_json(limit);
    }

    std::string peer;
    std::vector<std::string> addrs;

  private:
    static std::vector<std::string> script_arguments(std::vector<std::string> flags) {
        flags.insert(flags.begin(), std::string(VARNEL_INTEROP_DIR) + "/dht_relay_peer.mjs");
        return flags;
    }

    json read_json(std::chrono::milliseconds limit) {
        const auto line = process_.stdout_line(limit);
        if (line) return json::parse(*line);
        if (process_.ended(0)) throw std::runtime_error("js node ended");
        throw std::runtime_error("js node did not answer in time");
    }

    varnel::testing::ChildProcess process_;
};

// Many js peers in one process (dht_crowd.mjs): DHT servers and clients that join through a
// node, peers that leave, and newcomers whose lookups are timed.
class JsCrowd {
  public:
    JsCrowd()
        : process_(VARNEL_NODE, {std::string(VARNEL_INTEROP_DIR) + "/dht_crowd.mjs"},
                   {.stdin_pipe = true, .stderr_pipe = false}) {
        const auto line = process_.stdout_line(30s);
        if (!line || !json::parse(*line).value("ready", false))
            throw std::runtime_error("the js crowd did not start");
    }

    // The command's answer; throws when it failed or did not come within `limit`.
    json call(const json& command, std::chrono::milliseconds limit = 90s) {
        if (!process_.write(command.dump() + "\n"))
            throw std::runtime_error("write to the js crowd failed");
        const auto line = process_.stdout_line(limit);
        if (!line) throw std::runtime_error("the js crowd did not answer " + command.dump());
        json answer = json::parse(*line);
        if (!answer.value("ok", false)) throw std::runtime_error(answer.dump());
        return answer;
    }

  private:
    varnel::testing::ChildProcess process_;
};

using Composed = varnel::server::ComposedBehaviour;

// Which transport OurNode runs: QUIC alone, or QUIC and TCP (it listens on both).
enum class Transports { Quic, Dual };

class OurNode {
  public:
    explicit OurNode(Transports transports = Transports::Quic)
        : keypair_(p2p::Keypair::generate_ed25519()) {
        auto transport = transports == Transports::Dual
                             ? create_dual_transport(keypair_, io_.get_executor())
                             : create_quic_transport(keypair_, io_.get_executor());
        if (!transport) throw std::runtime_error(transport.error().to_string());
        const p2p::PeerId local = keypair_.peer_id();
        swarm_ = std::make_unique<p2p::Swarm<Composed>>(
            io_.get_executor(), std::move(*transport), varnel::server::make_behaviour(keypair_),
            local, p2p::SwarmConfig{.idle_connection_timeout = 86400s});
        std::vector<std::string> listen{"/ip4/127.0.0.1/udp/0/quic-v1"};
        if (transports == Transports::Dual) listen.push_back("/ip4/127.0.0.1/tcp/0");
        std::promise<ListenAddresses> listening;
        auto listening_future = listening.get_future();
        asio::co_spawn(swarm_->executor(), loop(std::move(listen), std::move(listening)),
                       asio::detached);
        thread_ = std::thread([this] { io_.run(); });
        if (listening_future.wait_for(10s) != std::future_status::ready)
            throw std::runtime_error("our node does not listen");
        const ListenAddresses addresses = listening_future.get();
        address = addresses.quic + "/p2p/" + local.to_base58();
        if (!addresses.tcp.empty()) tcp_address = addresses.tcp + "/p2p/" + local.to_base58();
    }
    // The event loop waits inside next_event(): destroying the swarm while the run time runs
    // would resume it in the destroyed swarm. Stop the run time first; the swarm goes after.
    ~OurNode() {
        work_.reset();
        io_.stop();
        thread_.join();
        swarm_.reset();
    }

    // Runs `f` on the swarm's strand and returns its result.
    template <typename F>
    auto on_strand(F f) -> decltype(f(std::declval<Composed&>())) {
        using R = decltype(f(std::declval<Composed&>()));
        std::promise<R> result;
        asio::post(swarm_->executor(), [&] {
            if constexpr (std::is_void_v<R>) {
                f(swarm_->behaviour());
                result.set_value();
            } else {
                result.set_value(f(swarm_->behaviour()));
            }
        });
        return result.get_future().get();
    }

    // Waits until one of the kept event texts contains `needle`.
    bool wait_for_event(const std::string& needle, std::chrono::milliseconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(mutex_);
                for (const auto& e : events_)
                    if (e.find(needle) != std::string::npos) return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

    // The end of our query `id`, or nothing when it does not end within `limit`.
    std::optional<p2p::kad::OutboundQueryProgressed> wait_for_query(
        p2p::kad::QueryId id, std::chrono::milliseconds limit = 40s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(mutex_);
                for (const auto& q : queries_)
                    if (q.id == id) return q;
            }
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }

    // Runs `f` with the swarm on its strand and returns its result.
    template <typename F>
    auto with_swarm(F f) -> decltype(f(std::declval<p2p::Swarm<Composed>&>())) {
        using R = decltype(f(std::declval<p2p::Swarm<Composed>&>()));
        std::promise<R> result;
        asio::post(swarm_->executor(), [&] {
            if constexpr (std::is_void_v<R>) {
                f(*swarm_);
                result.set_value();
            } else {
                result.set_value(f(*swarm_));
            }
        });
        return result.get_future().get();
    }

    const p2p::Keypair& keypair() const { return keypair_; }
    std::string address;      // /ip4/127.0.0.1/udp/…/quic-v1/p2p/…
    std::string tcp_address;  // /ip4/127.0.0.1/tcp/…/p2p/… on the dual transport, else empty

  private:
    struct ListenAddresses {
        std::string quic;
        std::string tcp;
    };

    // Listens on each of `listen`; `listening` gets the addresses once all of them are known.
    asio::awaitable<void> loop(std::vector<std::string> listen,
                               std::promise<ListenAddresses> listening) {
        for (const auto& a : listen)
            if (!swarm_->listen_on(*p2p::Multiaddr::parse(a)))
                throw std::runtime_error("listen failed");
        ListenAddresses known;
        bool told = false;
        for (;;) {
            auto event = co_await swarm_->next_event();
            if (auto* listen_addr = std::get_if<p2p::NewListenAddr>(&event); listen_addr && !told) {
                const std::string text = listen_addr->address.to_string();
                (text.find("/quic-v1") != std::string::npos ? known.quic : known.tcp) = text;
                if (!known.quic.empty() && (listen.size() == 1 || !known.tcp.empty())) {
                    told = true;
                    listening.set_value(known);
                }
            }
            if (auto* established = std::get_if<p2p::ConnectionEstablished>(&event))
                keep(p2p::to_string(*established));
            if (auto* closed = std::get_if<p2p::ConnectionClosed>(&event))
                keep(p2p::to_string(*closed));
            if (auto* failed = std::get_if<p2p::OutgoingConnectionError>(&event))
                keep(p2p::to_string(*failed));
            if (event.index() != 0) continue;
            auto& behaviour_event = std::get<0>(event);
            if (auto* kad = std::get_if<0>(&behaviour_event)) {
                keep(p2p::kad::to_string(*kad));
                if (auto* done = std::get_if<p2p::kad::OutboundQueryProgressed>(kad)) {
                    std::lock_guard lock(mutex_);
                    queries_.push_back(*done);
                }
            } else if (auto* id = std::get_if<1>(&behaviour_event)) {
                if (auto* received = std::get_if<p2p::identify::Received>(id)) {
                    keep("Identified { peer: " + received->peer.to_base58() + ", certified: " +
                         (received->info.certified_addrs ? "true" : "false") + " }");
                    std::string protocols;
                    for (const auto& p : received->info.protocols) protocols += " " + p;
                    keep("IdentifiedProtocols { peer: " + received->peer.to_base58() +
                         ", protocols:" + protocols + " }");
                    varnel::node::learn_identified_addresses(swarm_->behaviour().kademlia,
                                                             *received);
                }
            } else if (auto* ping = std::get_if<2>(&behaviour_event)) {
                keep("Ping " + p2p::ping::to_string(*ping));
            } else if (auto* relay = std::get_if<3>(&behaviour_event)) {
                keep(p2p::relay::to_string(*relay));
            }
        }
    }
    void keep(std::string text) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(text));
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    p2p::Keypair keypair_;
    std::unique_ptr<p2p::Swarm<Composed>> swarm_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
    std::vector<p2p::kad::OutboundQueryProgressed> queries_;
};

}  // namespace varnel::interop
