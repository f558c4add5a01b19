// Test support: a client node on our stack that sends JSON messages and metrics requests to a
// node program over QUIC on 127.0.0.1, as another node of the cluster would. It runs its own
// run time on one thread; each call blocks the test until the answer or the failure comes.
#pragma once

#include <chrono>
#include <expected>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "p2p/core/identity.hpp"
#include "p2p/protocols/request_response/behaviour.hpp"
#include "p2p/swarm/compose.hpp"
#include "p2p/swarm/swarm.hpp"
#include "varnel/codecs.hpp"
#include "varnel/command_protocol.hpp"
#include "varnel/node_driver.hpp"
#include "varnel/quic_transport.hpp"

namespace varnel::testing {

// The order in fields() is fixed by loop(), which tells the events apart by index: 0 is json, 1 is
// metrics. Swapping the two here means swapping them there.
struct ClientBehaviour {
    p2p::request_response::Behaviour<JsonCodec> json;
    p2p::request_response::Behaviour<MetricsCodec> metrics;
    auto fields() { return std::tie(json, metrics); }
};

// The test's thread only starts coroutines and waits for them. Once the constructor is done, the
// swarm's coroutines run on thread_, so json_ and metrics_ need no lock.
class JsonClient {
  public:
    using Composed = p2p::Composed<ClientBehaviour>;
    using Swarm = p2p::Swarm<Composed>;
    using Failure = p2p::request_response::Failure;

    // The timeout applies to JSON requests only; metrics requests keep the default of their
    // Config. Throws when the transport cannot be created, before the thread exists.
    explicit JsonClient(std::chrono::seconds request_timeout = std::chrono::seconds(60))
        : keypair_(p2p::Keypair::generate_ed25519()) {
        auto transport = create_quic_transport(keypair_, io_.get_executor());
        if (!transport) throw std::runtime_error("no QUIC transport");
        p2p::request_response::Config json_config;
        json_config.protocols = {std::string(json_protocol)};
        json_config.request_timeout = request_timeout;
        json_config.inbound = false;
        p2p::request_response::Config metrics_config;
        metrics_config.protocols = {std::string(metrics_protocol)};
        metrics_config.inbound = false;
        swarm_ = std::make_unique<Swarm>(
            io_.get_executor(), std::move(*transport),
            Composed(ClientBehaviour{
                p2p::request_response::Behaviour<JsonCodec>(std::move(json_config)),
                p2p::request_response::Behaviour<MetricsCodec>(std::move(metrics_config))}),
            keypair_.peer_id(), p2p::SwarmConfig{});
        // This only queues loop(): nothing runs until the thread below enters io_.run(), by which
        // time every member it uses is set.
        asio::co_spawn(swarm_->executor(), loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    // loop() never finishes, so dropping the work guard alone would not end run(); stop() does.
    // The join comes before the swarm goes, so that no handler is using it while it is destroyed.
    ~JsonClient() {
        work_.reset();
        io_.stop();
        thread_.join();
        swarm_.reset();
    }

    p2p::PeerId peer_id() const { return keypair_.peer_id(); }

    // Sends `message` to `peer` at `address` and waits for its answer.
    std::expected<JsonMessage, Failure> send(const std::string& peer, const std::string& address,
                                             JsonMessage message) {
        // Both strings must parse, as the results are dereferenced directly.
        const auto target = *p2p::PeerId::parse(peer);
        const auto at = *p2p::Multiaddr::parse(address);
        // Capturing by reference works because get() holds this frame until the coroutine is done.
        // Calling this from thread_ would deadlock, since that thread has to run the coroutine.
        return asio::co_spawn(
                   swarm_->executor(),
                   [&]() {
                       return json_.send(swarm_->behaviour().json, target, std::move(message),
                                         {at});
                   },
                   asio::use_future)
            .get();
    }

    // Sends a command's JSON in a message and reads the response's JSON from the answer.
    std::expected<CommandResponse, std::string> command(const std::string& peer,
                                                        const std::string& address,
                                                        const Command& command) {
        // The message carries this client's own peer id in base58 next to the command's JSON.
        auto answer =
            send(peer, address, JsonMessage::create(peer_id().to_base58(), *command.to_json()));
        if (!answer)
            return std::unexpected("request failed: " +
                                   p2p::request_response::to_string(answer.error()));
        // A response that parses is returned whatever it says; the error string is for a failed
        // request or for text that is no CommandResponse, which it quotes.
        auto response = CommandResponse::from_json(answer->message);
        if (!response) return std::unexpected("not a response: " + answer->message);
        return *response;
    }

    // Takes the same path as send(), with an empty request and the failure passed on unchanged.
    std::expected<MetricsResponse, Failure> metrics(const std::string& peer,
                                                    const std::string& address) {
        const auto target = *p2p::PeerId::parse(peer);
        const auto at = *p2p::Multiaddr::parse(address);
        return asio::co_spawn(
                   swarm_->executor(),
                   [&]() {
                       return metrics_.send(swarm_->behaviour().metrics, target, MetricsRequest{},
                                            {at});
                   },
                   asio::use_future)
            .get();
    }

  private:
    // Hands the swarm's events to the tables of pending requests. The coroutines in send() and
    // metrics() depend on it for their answers.
    asio::awaitable<void> loop() {
        for (;;) {
            auto event = co_await swarm_->next_event();
            auto* behaviour = std::get_if<Composed::Event>(&event);
            // Events of the swarm itself, not of a behaviour, are skipped.
            if (!behaviour) continue;
            if (auto* json = std::get_if<0>(behaviour)) json_.on_event(*json);
            if (auto* metrics = std::get_if<1>(behaviour)) metrics_.on_event(*metrics);
        }
    }

    // Declared first because work_ and the swarm are built on its executor, and so destroyed last.
    asio::io_context io_;
    // Keeps run() from returning while no handler is pending.
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    p2p::Keypair keypair_;
    std::unique_ptr<Swarm> swarm_;
    node::PendingRequests<JsonCodec> json_;
    node::PendingRequests<MetricsCodec> metrics_;
    std::thread thread_;
};

}  // namespace varnel::testing

// The client's connection manager is compiled once, in json_client_swarm.cpp.
extern template class p2p::Swarm<varnel::testing::JsonClient::Composed>;
