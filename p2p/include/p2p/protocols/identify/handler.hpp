// Identify, one connection: asks the remote for its information at the start and again every
// Config::interval, answers the remote's requests with ours, takes the remote's pushes, and
// pushes ours when its behaviour says so. Keeps nothing alive. Each exchange's reads and writes
// (and the message's encoding or decoding) run on the connection's strand; the handler hears
// only its result.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "p2p/protocols/identify/wire.hpp"
#include "p2p/swarm/handler.hpp"
#include "p2p/swarm/waker.hpp"

namespace p2p::identify {

// This stack's name in identify's agent version field unless a program sets its own.
inline constexpr std::string_view default_agent_version = "varnel-p2p/0.1.0";

struct Config {
    explicit Config(PublicKey key) : local_public_key(std::move(key)) {}
    // With the identity keypair, our messages also carry our signed peer record.
    explicit Config(const Keypair& keypair)
        : local_public_key(keypair.public_key()), record_key(keypair) {}

    PublicKey local_public_key;
    // Signs the peer record of our listen addresses that our messages carry (default none).
    std::optional<Keypair> record_key;
    std::string protocol_version = "ipfs/0.1.0";
    std::string agent_version = std::string(default_agent_version);
    // Re-identification of every connection (default 300 s).
    std::chrono::milliseconds interval{std::chrono::seconds(300)};
    // One exchange on one stream (default 10 s).
    std::chrono::milliseconds timeout{std::chrono::seconds(10)};
    // Push our information to connected peers when our addresses change (default no).
    bool push_listen_addr_updates = false;
    // Peers whose listen addresses are kept to help later dials (default 100; 0: none).
    std::size_t cache_size = 100;
};

// What a behaviour shares with its handlers: its configuration and our current addresses.
struct LocalInfo {
    Config config;
    std::vector<Multiaddr> listen_addrs;  // listen and confirmed external addresses
    std::optional<Bytes> signed_record;   // of listen_addrs, when Config::record_key is set
};

// The behaviour asks the handler to push our information now.
struct Push {};

struct Identified {
    Info info;
};
struct IdentificationSent {};
struct IdentificationPushed {
    Info info;
};
struct IdentificationError {
    std::error_code error;
};
using HandlerEvent =
    std::variant<Identified, IdentificationSent, IdentificationPushed, IdentificationError>;

class Handler {
  public:
    using FromBehaviour = Push;
    using ToBehaviour = HandlerEvent;
    enum class OutboundInfo : std::uint8_t { Identify, Push };

    Handler(std::shared_ptr<const LocalInfo> local, const ConnectionInfo& connection);

    std::vector<std::string> inbound_protocols() const {
        return {std::string(protocol_name), std::string(push_protocol_name)};
    }
    void on_inbound_stream(std::string protocol, NegotiatedStreamPtr stream);
    void on_outbound_stream(OutboundInfo kind, std::string protocol, NegotiatedStreamPtr stream);
    void on_outbound_stream_error(OutboundInfo kind, std::error_code error);
    void on_behaviour_event(Push) { push_due_ = true; }
    void on_local_protocols_change(const std::vector<std::string>& protocols) {
        protocols_ = protocols;
    }
    bool keep_alive() const { return false; }
    std::optional<HandlerAction<OutboundInfo, ToBehaviour>> poll();

  private:
    static constexpr std::size_t max_inbound = 4;  // exchanges at once; more are reset
    Info our_info() const;
    void received(Result<Message> message);
    void check_record(Info& info) const;
    void reidentify_later();

    std::shared_ptr<const LocalInfo> local_;
    PeerId peer_;
    Multiaddr observed_;
    asio::any_io_executor io_;  // the connection's strand: the exchanges' reads and writes
    TaskSet tasks_;
    std::vector<std::string> protocols_;
    std::optional<Info> remote_;
    // A list, not a deque: empty most of the connection's life, and a deque allocates 576 bytes
    // as it is made.
    std::list<HandlerEvent> events_;
    std::size_t inbound_ = 0;
    bool identify_due_ = true;
    bool push_due_ = false;
};

}  // namespace p2p::identify
