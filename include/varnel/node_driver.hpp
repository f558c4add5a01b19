// Pieces shared by the run loops of the node programs (shard node, listener, dialer, monitor,
// gateway): the `--bootstrap` list, joining the DHT through it, feeding identify's addresses to
// Kademlia, awaiting request-response answers and Kademlia queries from coroutines, a bounded
// pool for blocking work, and running until SIGINT or SIGTERM.
//
// Threads: everything here that takes a swarm or a behaviour runs on the swarm's strand (the
// strand the role's event loop runs on). A role's loop hands each event to the pieces that
// track it (`on_event`), which take what is theirs:
//
//     for (;;) {
//         auto event = co_await swarm.next_event();
//         joiner.on_event(event);
//         if (auto* b = std::get_if<BehaviourEvent>(&event)) {
//             if (auto* kad = std::get_if<0>(b)) queries.on_event(*kad);
//             if (auto* json = std::get_if<3>(b)) if (json_requests.on_event(*json)) continue;
//         }
//         ...
//     }
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "p2p/core/multiaddr.hpp"
#include "p2p/protocols/identify/behaviour.hpp"
#include "p2p/protocols/kad/behaviour.hpp"
#include "p2p/protocols/ping/behaviour.hpp"
#include "p2p/protocols/request_response/behaviour.hpp"
#include "p2p/swarm/events.hpp"
#include "p2p/swarm/swarm.hpp"
#include "varnel/console.hpp"
#include "varnel/quic_transport.hpp"
#include "varnel/reply_channel.hpp"

namespace varnel::node {

// The default `--bootstrap` value of every role that joins the DHT: a bootstrap node on this
// machine at its default port. (A public bootstrap node is a deployment setting: pass it with
// `--bootstrap`.)
inline constexpr std::string_view default_bootstrap = "/ip4/127.0.0.1/udp/51820/quic-v1";

// The long help paragraph of every role's `--bootstrap` option.
inline constexpr std::string_view bootstrap_long_help =
    "You can pass multiple bootstrap addrs as a comma-separated list.";

// A `--bootstrap` text: entries separated by commas, spaces around each trimmed, each parsed
// as a multiaddr. Empty entries are skipped; repeated addresses are kept once.
struct BootstrapList {
    std::vector<p2p::Multiaddr> addresses;
    std::vector<std::string> rejected;  // "'{entry}': {why}", in order
};
BootstrapList parse_bootstrap_list(std::string_view text);

// Prints the rejected entries ("[BOOTSTRAP] ✗ Ignoring bootstrap address {}" on standard
// error) and returns the usable addresses; the error text "No usable bootstrap address in
// '{text}'" when none is left.
std::expected<std::vector<p2p::Multiaddr>, std::string> usable_bootstrap_addresses(
    std::string_view text);

// The sub-behaviours every role shares, set up as the bootstrap node's: Kademlia over an
// in-memory store with a 120 s query timeout; identify announcing `protocol_version`; ping with
// a 10 s timeout every 25 s. (The relay's server side is p2p::relay::Behaviour(keypair).)
p2p::kad::Behaviour make_kademlia(const p2p::PeerId& local);
p2p::identify::Behaviour make_identify(const p2p::Keypair& keypair,
                                       std::string_view protocol_version);
p2p::ping::Behaviour make_ping();

// The most listen addresses taken from one identify message: what the routing table keeps for
// one peer, so a message of thousands of addresses cannot turn into thousands of table updates.
inline constexpr std::size_t max_identified_addresses =
    p2p::kad::RoutingTable::Config{}.max_addresses;

// Feeds the listen addresses that identify reported for a peer to the routing table (the first
// `max_identified_addresses` of them), when the peer lists the Kademlia protocol (a server); a
// peer that does not is a client and stays out (or leaves). A peer's loopback addresses lead to
// this host, not to the peer, so they are left out when the peer lists any other address (which
// reaches a peer on this host as well): dialled first, they would cost a dial timeout each. Every
// role calls this one function for every identify Received event, so the rules of who enters the
// routing table are the same everywhere.
void learn_identified_addresses(p2p::kad::Behaviour& kademlia,
                                const p2p::identify::Received& received);

// Backoff between redials of an unreachable bootstrap node: 1 s, doubling, at most 30 s.
std::chrono::seconds bootstrap_retry_delay(unsigned failures);

// Keeps a node joined to its bootstrap nodes. start() dials every address; when a connection to
// one is established its peer goes into Kademlia (under the address dialled) and, the first
// time, a Kademlia bootstrap runs ("[BOOTSTRAP] ✓ Connected to bootstrap node {addr} ({peer})").
// A dial that fails, or a connection to a bootstrap node that closes, is redialled after
// bootstrap_retry_delay ("[BOOTSTRAP] ✗ Bootstrap node {addr} unreachable: {error}; retrying in
// {n} s"). Swarm is a p2p::Swarm whose behaviour has a `kademlia` field. The joiner must
// outlive the swarm's strand work (keep it beside the swarm for the whole run). Its lines go to
// `print`: standard output by default, standard error (console::err) for a program whose
// standard output carries only its result.
template <typename Swarm>
class BootstrapJoiner {
  public:
    BootstrapJoiner(Swarm& swarm, std::vector<p2p::Multiaddr> addresses,
                    void (*print)(std::string_view) = console::out)
        : swarm_(swarm), state_(std::make_shared<State>()), print_(print) {
        for (auto& a : addresses) state_->entries.push_back(Entry{std::move(a), {}, {}, 0});
    }
    ~BootstrapJoiner() { state_->alive = false; }
    BootstrapJoiner(const BootstrapJoiner&) = delete;
    BootstrapJoiner& operator=(const BootstrapJoiner&) = delete;

    void start() {
        for (std::size_t i = 0; i < state_->entries.size(); ++i) dial(i);
    }

    // Call with every swarm event.
    void on_event(const typename Swarm::Event& event) {
        if (const auto* e = std::get_if<p2p::ConnectionEstablished>(&event)) {
            if (auto* entry = find(e->connection)) {
                entry->peer = e->peer;
                entry->failures = 0;
                swarm_.behaviour().kademlia.add_address(e->peer, entry->address);
                print_(fmt::format("[BOOTSTRAP] ✓ Connected to bootstrap node {} ({})",
                                   entry->address.to_string(), e->peer.to_base58()));
                if (!bootstrapped_) {
                    bootstrapped_ = true;
                    swarm_.behaviour().kademlia.bootstrap();
                }
            }
        } else if (const auto* e = std::get_if<p2p::OutgoingConnectionError>(&event)) {
            if (auto* entry = find(e->connection)) retry(*entry, p2p::to_string(e->error));
        } else if (const auto* e = std::get_if<p2p::ConnectionClosed>(&event)) {
            if (auto* entry = find(e->connection)) {
                if (e->num_established == 0) retry(*entry, "connection closed");
            }
        }
    }

    // True once a connection to at least one bootstrap node was established.
    bool joined() const { return bootstrapped_; }
    // The bootstrap nodes' peers that are connected now.
    std::vector<p2p::PeerId> connected_peers() const {
        std::vector<p2p::PeerId> peers;
        for (const auto& e : state_->entries) {
            if (e.peer && swarm_.is_connected(*e.peer)) peers.push_back(*e.peer);
        }
        return peers;
    }

  private:
    struct Entry {
        p2p::Multiaddr address;
        std::optional<p2p::ConnectionId> connection;
        std::optional<p2p::PeerId> peer;
        unsigned failures = 0;
    };
    struct State {
        std::vector<Entry> entries;
        bool alive = true;
    };

    Entry* find(p2p::ConnectionId id) {
        for (auto& e : state_->entries) {
            if (e.connection == id) return &e;
        }
        return nullptr;
    }

    void dial(std::size_t index) {
        Entry& entry = state_->entries[index];
        auto dialled = swarm_.dial(entry.address);
        if (dialled) {
            entry.connection = *dialled;
        } else {
            entry.connection.reset();
            retry(entry, p2p::to_string(dialled.error()));
        }
    }

    void retry(Entry& entry, const std::string& why) {
        entry.connection.reset();
        const auto delay = bootstrap_retry_delay(entry.failures++);
        print_(fmt::format("[BOOTSTRAP] ✗ Bootstrap node {} unreachable: {}; retrying in {} s",
                           entry.address.to_string(), why, delay.count()));
        const std::size_t index = static_cast<std::size_t>(&entry - state_->entries.data());
        asio::co_spawn(
            swarm_.executor(),
            [this, state = state_, index, delay]() -> asio::awaitable<void> {
                asio::steady_timer timer(co_await asio::this_coro::executor, delay);
                co_await timer.async_wait(asio::use_awaitable);
                if (state->alive) dial(index);
            },
            asio::detached);
    }

    Swarm& swarm_;
    std::shared_ptr<State> state_;
    void (*print_)(std::string_view);
    bool bootstrapped_ = false;
};

// Awaitable Kademlia queries: start a query on the behaviour, then `co_await queries.result(id)`
// on the swarm's strand; the loop hands every Kademlia event to on_event. result() takes the
// query's place at once, before it is awaited, so several queries can be started and their
// results awaited one after the other:
//
//     auto a = queries.result(kad.get_record(k1));
//     auto b = queries.result(kad.get_providers(k2));
//     auto ra = co_await std::move(a);   // b's answer is kept until it is awaited
class KadQueries {
  public:
    // The query's final progress event (its result and statistics).
    asio::awaitable<p2p::kad::OutboundQueryProgressed> result(p2p::kad::QueryId id);

  private:
    static asio::awaitable<p2p::kad::OutboundQueryProgressed> wait(
        ReplyReceiver<p2p::kad::OutboundQueryProgressed> receiver, p2p::kad::QueryId id);

  public:
    // Takes the final progress of a query someone awaits; true when it was one.
    bool on_event(const p2p::kad::Event& event);

  private:
    std::map<p2p::kad::QueryId, ReplySender<p2p::kad::OutboundQueryProgressed>> waiting_;
};

// Awaitable request-response requests for one codec: `co_await requests.send(behaviour, peer,
// request)` on the swarm's strand gives the response or the failure; the loop hands the
// behaviour's every event to on_event. Requests sent without it are left to the caller.
template <typename Codec>
class PendingRequests {
  public:
    using Behaviour = p2p::request_response::Behaviour<Codec>;
    using Outcome = std::expected<typename Codec::Response, p2p::request_response::Failure>;

    // Pass the behaviour as `swarm.behaviour().field`, so the swarm sends the request soon.
    asio::awaitable<Outcome> send(Behaviour& behaviour, const p2p::PeerId& peer,
                                  typename Codec::Request request,
                                  std::vector<p2p::Multiaddr> addresses = {}) {
        auto [sender, receiver] = make_reply_channel<Outcome>();
        const auto id = behaviour.send_request(peer, std::move(request), std::move(addresses));
        waiting_.emplace(id, std::move(sender));
        auto outcome = co_await receiver.receive(asio::use_awaitable);
        if (!outcome) {
            co_return std::unexpected(p2p::request_response::Failure{
                p2p::request_response::Failure::Kind::ConnectionClosed, {}});
        }
        co_return std::move(*outcome);
    }

    // Takes a Response or OutboundFailure that answers a request sent here; true when it was
    // one (the event is then used up).
    bool on_event(typename Behaviour::Event& event) {
        if (auto* r = std::get_if<typename Behaviour::Response>(&event)) {
            return deliver(r->id, Outcome(std::move(r->response)));
        }
        if (auto* f = std::get_if<typename Behaviour::OutboundFailure>(&event)) {
            return deliver(f->id, Outcome(std::unexpected(f->failure)));
        }
        return false;
    }

  private:
    bool deliver(p2p::request_response::OutboundRequestId id, Outcome outcome) {
        auto node = waiting_.extract(id);
        if (!node) return false;
        std::move(node.mapped()).send(std::move(outcome));
        return true;
    }

    std::map<p2p::request_response::OutboundRequestId, ReplySender<Outcome>> waiting_;
};

// A bounded pool of threads for blocking work (child processes, hashing, file I/O), so none of
// it runs on the swarm's strand or a connection's.
class WorkerPool {
  public:
    // `threads` workers; at most `capacity` jobs running or waiting at once.
    WorkerPool(unsigned threads, std::size_t capacity);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Runs `job()` on a worker and resumes the caller on its own executor with the result;
    // nothing, without running it, when `capacity` jobs are already taken.
    // Name the job before the co_await (`auto job = [..] {..}; co_await
    // pool.run(std::move(job));`): g++ 12 destroys an aggregate temporary (a lambda, a braced
    // `T{..}`) with non-trivial members twice when it is an argument inside a co_await expression.
    template <typename F>
    asio::awaitable<std::optional<std::invoke_result_t<F>>> run(F job) {
        using R = std::invoke_result_t<F>;
        if (taken_.fetch_add(1) >= capacity_) {
            taken_.fetch_sub(1);
            co_return std::nullopt;
        }
        struct Release {
            std::atomic<std::size_t>& taken;
            ~Release() { taken.fetch_sub(1); }
        } release{taken_};
        // The job runs as a plain function on the pool and hands its result back through a
        // reply channel; the caller resumes on its own executor. (A coroutine lambda given to
        // co_spawn inside the co_await would be such a temporary as described above.)
        auto channel = make_reply_channel<R>();
        auto task = [job = std::move(job), sender = std::move(channel.first)]() mutable {
            std::move(sender).send(job());
        };
        asio::post(pool_, std::move(task));
        auto result = co_await channel.second.receive(asio::use_awaitable);
        co_return result;
    }

    // Jobs running or waiting.
    std::size_t busy() const { return taken_.load(); }
    std::size_t capacity() const { return capacity_; }

  private:
    asio::thread_pool pool_;
    std::size_t capacity_;
    std::atomic<std::size_t> taken_{0};
};

// Why run_until_stopped returned.
struct Stopped {
    int signal = 0;  // SIGINT or SIGTERM
};

// Runs `main` on `strand` until it finishes or SIGINT / SIGTERM arrives; in the second case
// `main` is cancelled (its frame unwinds at its current co_await, so its destructors run) and
// the result is Stopped. `main`'s own result otherwise (its error text when start-up failed).
// Blocks the calling thread, which must not be one of the executor's.
std::expected<std::optional<Stopped>, std::string> run_until_stopped(
    asio::any_io_executor strand,
    std::function<asio::awaitable<std::expected<void, std::string>>()> main);

// Runs a node role over QUIC: builds the transport for `keypair` and the swarm of `behaviour`,
// then runs `main(swarm)` on the swarm's strand with run_until_stopped. When `main` fails
// (start-up), the swarm is destroyed on its strand and the error returned. When a signal stops
// the node, or `main` finishes its work (a one-shot client), its connections are closed and
// given a moment to say so to the peers; the swarm is then left for the process's exit (tasks
// the role spawned may still refer to it), so the caller ends the process.
template <typename Behaviour>
std::expected<std::optional<Stopped>, std::string> run_node(
    asio::any_io_executor executor, const p2p::Keypair& keypair, Behaviour behaviour,
    p2p::SwarmConfig config,
    std::function<asio::awaitable<std::expected<void, std::string>>(p2p::Swarm<Behaviour>&)> main) {
    using Swarm = p2p::Swarm<Behaviour>;
    auto transport = create_quic_transport(keypair, executor);
    if (!transport) {
        return std::unexpected(
            fmt::format("Failed to create QUIC transport: {}", transport.error()));
    }
    auto swarm = std::make_unique<Swarm>(executor, std::move(*transport), std::move(behaviour),
                                         keypair.peer_id(), config);
    auto outcome = run_until_stopped(swarm->executor(), [&] { return main(*swarm); });
    if (outcome) {
        asio::co_spawn(
            swarm->executor(),
            [&swarm = *swarm]() -> asio::awaitable<void> {
                for (const auto& peer : swarm.connected_peers()) swarm.disconnect_peer(peer);
                asio::steady_timer timer(swarm.executor(), std::chrono::milliseconds(300));
                co_await timer.async_wait(asio::use_awaitable);
            },
            asio::use_future)
            .get();
        (void)swarm.release();
        return outcome;
    }
    asio::post(swarm->executor(), asio::use_future([&] { swarm.reset(); })).get();
    return outcome;
}

}  // namespace varnel::node
