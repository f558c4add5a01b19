// Our relay among three swarms over the memory transport. The two clients speak hop and stop by
// hand (through RawStreams, a test behaviour that hands streams to the test), so every byte the
// relay sends and every decision it makes is visible.
#include <deque>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "p2p/core/frame_io.hpp"
#include "p2p/core/timeout.hpp"
#include "p2p/protocols/relay/behaviour.hpp"
#include "swarm_harness.hpp"

namespace p2p::relay {
namespace {

using namespace std::chrono_literals;

// Opens streams when told and takes inbound streams of its protocols; both go to `streams`.
struct RawStreams {
    // State common to the behaviour and the handlers it makes, one per connection. The shared
    // pointer lets the test reach the streams without knowing which connection brought them.
    struct Shared {
        // Read each time a handler is asked for its protocols, so a test fills it before the
        // connection is made.
        std::vector<std::string> inbound;
        // Inbound and outbound streams land in one queue in order of arrival, with nothing to tell
        // them apart; a test takes out what it expects before it waits for the next.
        std::deque<NegotiatedStreamPtr> streams;
    };
    class Handler {
      public:
        using FromBehaviour = std::string;  // a protocol to open a stream for
        using ToBehaviour = std::monostate;
        using OutboundInfo = std::monostate;
        explicit Handler(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
        std::vector<std::string> inbound_protocols() const { return shared_->inbound; }
        void on_inbound_stream(std::string, NegotiatedStreamPtr s) {
            shared_->streams.push_back(std::move(s));
        }
        void on_outbound_stream(OutboundInfo, std::string, NegotiatedStreamPtr s) {
            shared_->streams.push_back(std::move(s));
        }
        // A failed open leaves no trace in the queue, so the waiting test runs into its time
        // limit.
        void on_outbound_stream_error(OutboundInfo, std::error_code) {}
        void on_behaviour_event(FromBehaviour protocol) { to_open_.push_back(std::move(protocol)); }
        // The connection has to outlast the moments when no stream is open between two steps of a
        // test.
        bool keep_alive() const { return true; }
        // Hands out one queued request per call; nullopt means that nothing is left to open.
        std::optional<HandlerAction<OutboundInfo, ToBehaviour>> poll() {
            if (to_open_.empty()) return std::nullopt;
            std::string p = std::move(to_open_.front());
            to_open_.pop_front();
            return OpenStream<OutboundInfo>{{std::move(p)}, {}};
        }

      private:
        std::shared_ptr<Shared> shared_;
        std::deque<std::string> to_open_;
    };
    using Event = std::monostate;

    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    std::deque<NotifyHandler<std::string>> to_send;
    Waker waker;  // the swarm's, from the last poll

    // Called from the test, outside the swarm's own polling. The request is queued first and the
    // waker called after it, so the poll that follows finds it; without the wake the swarm could
    // stay idle with the request waiting.
    void open(const PeerId& peer, std::string protocol) {
        to_send.push_back(NotifyHandler<std::string>{peer, std::nullopt, std::move(protocol)});
        waker.wake();
    }
    std::expected<Handler, ConnectionDenied> handle_established_inbound_connection(
        const ConnectionInfo&) {
        return Handler(shared);
    }
    std::expected<Handler, ConnectionDenied> handle_established_outbound_connection(
        const ConnectionInfo&) {
        return Handler(shared);
    }
    std::expected<std::vector<Multiaddr>, ConnectionDenied> handle_pending_outbound_connection(
        const PendingOutbound&) {
        return std::vector<Multiaddr>{};
    }
    void on_swarm_event(const FromSwarm&) {}
    void on_connection_handler_event(const PeerId&, ConnectionId, std::monostate) {}
    // Stores the waker even when there is nothing to send, because that is when a later open()
    // needs it.
    std::optional<ToSwarm<Event, std::string>> poll(PollContext& cx) {
        waker = cx.waker;
        if (to_send.empty()) return std::nullopt;
        auto n = std::move(to_send.front());
        to_send.pop_front();
        return n;
    }
};

// A relay with two clients that are connected to it and not to each other, so what one client
// receives from the other has passed through the relay.
class RelaySwarm : public ::testing::Test {
  protected:
    RelaySwarm()
        : relay(io, relay_key, Behaviour(relay_key), SwarmConfig{}),
          target(io, Keypair::generate_ed25519(), RawStreams{}, SwarmConfig{}),
          source(io, Keypair::generate_ed25519(), RawStreams{}, SwarmConfig{}) {
        relay.swarm->listen_on(memory_address(0));
        // relay_address() takes the first listen address, so the list must not be empty before a
        // client dials.
        EXPECT_TRUE(drive([&] { return !relay.swarm->listen_addresses().empty(); }));
        // Set before dialling, so the target's handler offers the stop protocol from the start.
        // The source's list stays empty: it only opens streams.
        target.swarm->behaviour().shared->inbound = {std::string(stop_protocol)};
        for (auto* client : {&target, &source}) {
            EXPECT_TRUE(client->swarm->dial(relay_address()));
            EXPECT_TRUE(drive([&] { return client->count<ConnectionEstablished>() > 0; }));
        }
    }
    // The body runs before the members are destroyed, so the loop is stopped while the swarms
    // still exist.
    ~RelaySwarm() override { io.stop(); }

    Multiaddr relay_address() const {
        return relay.swarm->listen_addresses().front().with_peer_id(relay.peer_id());
    }
    bool drive(const std::function<bool()>& done) { return test::run_until(io, done, 10s); }

    // A new stream of `protocol` from `client` to the relay.
    NegotiatedStreamPtr open(test::Node<RawStreams>& client, std::string_view protocol) {
        auto& raw = client.swarm->behaviour();
        raw.open(relay.peer_id(), std::string(protocol));
        // The loop has not run since the request was queued, so this clears only leftovers and the
        // first stream to arrive is the new one.
        raw.shared->streams.clear();
        EXPECT_TRUE(drive([&] { return !raw.shared->streams.empty(); }));
        // EXPECT_TRUE does not leave the function, so a timeout gets here with an empty queue and
        // must not reach front().
        if (raw.shared->streams.empty()) return nullptr;
        auto s = std::move(raw.shared->streams.front());
        raw.shared->streams.pop_front();
        return s;
    }

    // Runs a coroutine to its end from plain test code by driving the loop. T needs a default
    // value, which is returned when no result comes in time.
    template <typename T>
    T await(asio::awaitable<T> task) {
        std::optional<T> result;
        asio::co_spawn(io, std::move(task),
                       [&](std::exception_ptr, T value) { result = std::move(value); });
        EXPECT_TRUE(drive([&] { return result.has_value(); }));
        return result ? std::move(*result) : T{};
    }

    asio::io_context io;
    // Declared before the relay, whose initialiser uses the key; members are built in the order of
    // declaration.
    Keypair relay_key = Keypair::generate_ed25519();
    test::Node<Behaviour> relay;
    test::Node<RawStreams> target;
    test::Node<RawStreams> source;
};

// Takes the message by value so that the coroutine owns it across its suspensions; the stream is a
// reference and must outlive the call. The 5 s for the answer are shorter than the 10 s of
// drive(), so a silent relay shows up as an error result and not as a stalled await().
asio::awaitable<Result<HopMessage>> ask(Stream& s, HopMessage m) {
    if (auto w = co_await write_frame(s, encode(m)); !w) co_return fail(w.error());
    co_return co_await within(s, 5s, read_hop(s));
}

TEST_F(RelaySwarm, ReservesConnectsAndBridgesUntilTheByteLimit) {
    HopMessage reserve;
    reserve.type = HopMessage::Type::Reserve;
    auto hop = open(target, hop_protocol);
    ASSERT_TRUE(hop);
    auto reserved = await(ask(*hop, reserve));
    ASSERT_TRUE(reserved) << reserved.error().message();
    EXPECT_EQ(reserved->status, Status::Ok);
    ASSERT_TRUE(reserved->reservation && reserved->reservation->voucher);
    // The voucher must name the peer that asked, here the target.
    EXPECT_EQ(open_voucher(*reserved->reservation->voucher)->peer, target.peer_id());

    // The source asks for a circuit; the relay opens a stop stream to the target.
    HopMessage connect;
    connect.type = HopMessage::Type::Connect;
    connect.peer = Peer{target.peer_id(), {}};
    auto circuit = open(source, hop_protocol);
    ASSERT_TRUE(circuit);
    const Bytes connect_bytes = encode(connect);  // alive until the spawned write has run
    // Spawned rather than awaited through ask(): the test itself has to accept on the stop stream
    // before it reads the answer to this request.
    asio::co_spawn(io, write_frame(*circuit, connect_bytes), asio::detached);
    auto& target_streams = target.swarm->behaviour().shared->streams;
    // open() took the target's hop stream out of the queue, so the next entry is the stop stream
    // from the relay.
    ASSERT_TRUE(drive([&] { return !target_streams.empty(); }));
    auto stop = std::move(target_streams.front());
    target_streams.pop_front();
    // The lambda is called on the spot, and its captures stay valid because the closure lives
    // until await() has returned.
    auto stop_connect = await([&]() -> asio::awaitable<Result<StopMessage>> {
        auto frame = co_await read_frame(*stop, max_message_size);
        if (!frame) co_return fail(frame.error());
        co_return decode_stop(*frame);
    }());
    ASSERT_TRUE(stop_connect);
    EXPECT_EQ(stop_connect->type, StopMessage::Type::Connect);
    // The source never sent its own id; the relay supplies it from the connection.
    EXPECT_EQ(stop_connect->peer->id, source.peer_id());
    // The default limits, 120 s and 131072 bytes, are announced to the target.
    EXPECT_EQ(stop_connect->limit, (Limit{120, 131072}));

    StopMessage accept;
    accept.type = StopMessage::Type::Status;
    accept.status = Status::Ok;
    auto connected = await([&]() -> asio::awaitable<Result<HopMessage>> {
        co_await write_frame(*stop, encode(accept));
        co_return co_await within(*circuit, 5s, read_hop(*circuit));
    }());
    ASSERT_TRUE(connected);
    EXPECT_EQ(connected->status, Status::Ok);

    // Bytes pass both ways; past 131072 in one direction that direction ends.
    const Bytes hello{'h', 'e', 'l', 'l', 'o'};
    const Bytes reply{'w'};
    const bool exchanged = await([&]() -> asio::awaitable<bool> {
        co_await circuit->write(hello);
        Bytes got(5);
        // A single read may return fewer bytes than asked for, so the exact length is read before
        // comparing.
        if (!co_await read_exact(*stop, got) || got != hello) co_return false;
        co_await stop->write(reply);
        Bytes back(1);
        co_return (co_await read_exact(*circuit, back)).has_value() && back == reply;
    }());
    EXPECT_TRUE(exchanged);
    // 140000 bytes on top of the 5 already sent exceed the limit, so 131067 of them get through
    // and 8933 do not.
    const Bytes flood(140000, 7);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            if (co_await circuit->write(flood)) co_await circuit->close();
        },
        asio::detached);
    // Reads alongside the spawned writer, so the flood can drain while it is being sent. A read of
    // zero bytes marks the end of the stream.
    const std::size_t delivered = await([&]() -> asio::awaitable<std::size_t> {
        Bytes sink(4096);
        std::size_t n = 0;
        for (;;) {
            auto r = co_await stop->read_some(sink);
            if (!r) co_return 0;  // a reset: the bytes on their way are lost
            if (*r == 0) co_return n;
            n += *r;
        }
    }());
    // Exactly the limit (the 5 bytes of "hello" counted), then a clean end.
    EXPECT_EQ(delivered, 131072u - 5);
    // The circuit ends once both ends have closed their sides.
    asio::co_spawn(io, stop->close(), asio::detached);
    ASSERT_TRUE(drive([&] {
        for (const auto& e : relay.behaviour_events())
            if (std::holds_alternative<CircuitClosed>(e)) return true;
        return false;
    }));
    // The closed circuit has also left the relay's count, so its slot is free again.
    EXPECT_EQ(relay.swarm->behaviour().circuit_count(), 0u);
}

}  // namespace
}  // namespace p2p::relay
