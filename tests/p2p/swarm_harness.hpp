// Test helpers for swarms over the memory transport: two swarms, one listening, that can be
// connected and driven on one thread until a condition holds or a time limit passes.
#pragma once

#include <chrono>
#include <concepts>
#include <functional>
#include <memory>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "p2p/core/identity.hpp"
#include "p2p/swarm/swarm.hpp"
#include "p2p/transport/memory/memory_transport.hpp"

namespace p2p::test {

// Runs `io` until `done()` holds or `limit` passes; true if it held.
inline bool run_until(asio::io_context& io, const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        io.run_one_for(std::chrono::milliseconds(5));
        if (io.stopped()) io.restart();
    }
    return true;
}

// One swarm on the memory transport, with every event it reports collected in `events`.
template <typename B>
struct Node {
    using Event = SwarmEvent<typename B::Event>;

    Node(asio::io_context& io, Keypair key, B behaviour, SwarmConfig config)
        : keypair(std::move(key)),
          swarm(std::make_unique<Swarm<B>>(
              io.get_executor(), make_memory_transport(keypair.peer_id(), io.get_executor()),
              std::move(behaviour), keypair.peer_id(), config)) {
        asio::co_spawn(
            swarm->executor(),
            [](Swarm<B>* s, std::vector<Event>* out) -> asio::awaitable<void> {
                for (;;) out->push_back(co_await s->next_event());
            }(swarm.get(), &events),
            asio::detached);
    }

    PeerId peer_id() const { return keypair.peer_id(); }

    // Events of kind T so far.
    template <typename T>
    std::vector<T> all() const {
        std::vector<T> out;
        for (const auto& e : events) {
            if (const T* t = std::get_if<T>(&e)) out.push_back(*t);
        }
        return out;
    }
    template <typename T>
    std::size_t count() const {
        return all<T>().size();
    }
    // The behaviour's own events so far.
    std::vector<typename B::Event> behaviour_events() const {
        std::vector<typename B::Event> out;
        for (const auto& e : events) {
            if (e.index() == 0) out.push_back(std::get<0>(e));
        }
        return out;
    }

    Keypair keypair;
    std::vector<Event> events;
    std::unique_ptr<Swarm<B>> swarm;
};

// Two swarms: `a` listens on a fresh /memory address, `b` dials it with connect().
template <typename B>
class SwarmPair {
  public:
    SwarmPair(B a, B b, SwarmConfig config = {})
        : a_(std::make_unique<Node<B>>(io, Keypair::generate_ed25519(), std::move(a), config)),
          b_(std::make_unique<Node<B>>(io, Keypair::generate_ed25519(), std::move(b), config)) {
        start();
    }

    // Behaviours that need their node's keys: make(keypair, 0) for a, make(keypair, 1) for b.
    template <typename Make>
    requires std::invocable<Make, const Keypair&, int>
    explicit SwarmPair(Make make, SwarmConfig config = {}) {
        auto ka = Keypair::generate_ed25519();
        auto kb = Keypair::generate_ed25519();
        B ba = make(ka, 0);
        B bb = make(kb, 1);
        a_ = std::make_unique<Node<B>>(io, std::move(ka), std::move(ba), config);
        b_ = std::make_unique<Node<B>>(io, std::move(kb), std::move(bb), config);
        start();
    }

    ~SwarmPair() {
        io.stop();
        a_.reset();
        b_.reset();
    }

    Node<B>& a() { return *a_; }
    Node<B>& b() { return *b_; }

    // a's listen address with its /p2p part.
    Multiaddr a_address() const {
        return a_->swarm->listen_addresses().front().with_peer_id(a_->peer_id());
    }

    // b dials a; true once both report the connection established.
    bool connect() {
        const auto before_a = a_->template count<ConnectionEstablished>();
        const auto before_b = b_->template count<ConnectionEstablished>();
        if (!b_->swarm->dial(a_address())) return false;
        return drive_until([&] {
            return a_->template count<ConnectionEstablished>() > before_a &&
                   b_->template count<ConnectionEstablished>() > before_b;
        });
    }

    bool drive_until(const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        return run_until(io, done, limit);
    }

    // Drives until a has at least `on_a` events and b at least `on_b` events.
    bool drive_until_events(std::size_t on_a, std::size_t on_b,
                            std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        return drive_until([&] { return a_->events.size() >= on_a && b_->events.size() >= on_b; },
                           limit);
    }

    asio::io_context io;

  private:
    void start() {
        a_->swarm->listen_on(memory_address(0));
        drive_until([&] { return a_->template count<NewListenAddr>() > 0; });
    }

    std::unique_ptr<Node<B>> a_;
    std::unique_ptr<Node<B>> b_;
};

}  // namespace p2p::test
