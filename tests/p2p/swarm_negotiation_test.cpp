// How the swarm negotiates streams, seen from a bare peer on the memory transport that writes
// multistream-select by hand: a protocol's first bytes sent with the proposal reach the handler
// intact, a stalled negotiation is reset after its time limit, a connection's inbound streams in
// negotiation are bounded, and streams still negotiating when their connection closes end
// cleanly on both sides.
#include <gtest/gtest.h>

#include "p2p/core/frame_io.hpp"
#include "p2p/core/multistream.hpp"
#include "p2p/swarm/swarm.hpp"
#include "swarm_harness.hpp"

namespace p2p {
// Outside the anonymous namespace: TaskSet's coroutine frames hold types made from it.
namespace negotiation_test {

inline constexpr std::string_view protocol = "/test/bytes/1.0.0";

// What the handlers of one swarm saw.
struct Log {
    std::vector<std::string> received;  // each inbound stream's bytes up to its end
    std::vector<std::error_code> read_errors;
    std::vector<std::error_code> outbound_errors;
    std::size_t outbound_opened = 0;
    bool open_outbound = false;  // each new connection's handler opens one stream at once
};

// Reads every inbound stream of `protocol` to its end, then closes it; keeps its connection
// alive.
struct Recorder {
    class Handler {
      public:
        using FromBehaviour = std::monostate;
        using ToBehaviour = std::monostate;
        using OutboundInfo = std::monostate;

        Handler(std::shared_ptr<Log> log, const ConnectionInfo& c)
            : log_(std::move(log)), tasks_(c.executor, c.waker), open_(log_->open_outbound) {}

        std::vector<std::string> inbound_protocols() const { return {std::string(protocol)}; }
        void on_inbound_stream(std::string, NegotiatedStreamPtr stream) {
            tasks_.spawn(read_all(std::move(stream)), [log = log_](Result<std::string> r) {
                if (r)
                    log->received.push_back(std::move(*r));
                else
                    log->read_errors.push_back(r.error());
            });
        }
        void on_outbound_stream(OutboundInfo, std::string, NegotiatedStreamPtr) {
            ++log_->outbound_opened;
        }
        void on_outbound_stream_error(OutboundInfo, std::error_code error) {
            log_->outbound_errors.push_back(error);
        }
        void on_behaviour_event(FromBehaviour) {}
        bool keep_alive() const { return true; }
        std::optional<HandlerAction<OutboundInfo, ToBehaviour>> poll() {
            if (!open_) return std::nullopt;
            open_ = false;
            return OpenStream<OutboundInfo>{{std::string(protocol)}, {}};
        }

      private:
        static asio::awaitable<Result<std::string>> read_all(NegotiatedStreamPtr stream) {
            std::string all;
            for (;;) {
                std::array<std::uint8_t, 64> piece{};
                auto got = co_await stream->read_some(piece);
                if (!got) co_return fail(got.error());
                if (*got == 0) break;
                all.append(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(*got));
            }
            if (auto closed = co_await stream->close(); !closed) co_return fail(closed.error());
            co_return all;
        }

        std::shared_ptr<Log> log_;
        TaskSet tasks_;
        bool open_;
    };
    using Event = std::monostate;

    std::shared_ptr<Log> log = std::make_shared<Log>();

    std::expected<Handler, ConnectionDenied> handle_established_inbound_connection(
        const ConnectionInfo& c) {
        return Handler(log, c);
    }
    std::expected<Handler, ConnectionDenied> handle_established_outbound_connection(
        const ConnectionInfo& c) {
        return Handler(log, c);
    }
    std::expected<std::vector<Multiaddr>, ConnectionDenied> handle_pending_outbound_connection(
        const PendingOutbound&) {
        return std::vector<Multiaddr>{};
    }
    void on_swarm_event(const FromSwarm&) {}
    void on_connection_handler_event(const PeerId&, ConnectionId, std::monostate) {}
    std::optional<ToSwarmOf<Recorder>> poll(PollContext&) { return std::nullopt; }
};

}  // namespace negotiation_test
namespace {

using negotiation_test::Log;
using negotiation_test::protocol;
using negotiation_test::Recorder;

Bytes text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The header and a proposal of `protocol`, as a dialer sends them in one piece.
Bytes proposal() {
    return concat({multistream::encode_message(multistream::protocol_id),
                   multistream::encode_message(protocol)});
}

// A swarm with a Recorder listening on the memory transport, and a bare peer connected to it.
class NegotiationTest : public ::testing::Test {
  protected:
    void start(SwarmConfig config, bool open_outbound = false) {
        Recorder recorder;
        log = recorder.log;
        log->open_outbound = open_outbound;
        node = std::make_unique<test::Node<Recorder>>(io, Keypair::generate_ed25519(),
                                                      std::move(recorder), config);
        node->swarm->listen_on(memory_address(0));
        ASSERT_TRUE(test::run_until(io, [&] { return node->count<NewListenAddr>() > 0; }));
        transport = make_memory_transport(peer.peer_id(), io.get_executor());
        bool dialled = false;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto c = co_await transport->dial(node->swarm->listen_addresses().front(),
                                                  node->peer_id());
                if (c) muxer = std::shared_ptr<Muxer>(std::move(c->muxer));
                dialled = true;
            },
            asio::detached);
        ASSERT_TRUE(drive([&] { return dialled && node->count<ConnectionEstablished>() > 0; }));
        ASSERT_TRUE(muxer);
    }

    ~NegotiationTest() override {
        io.stop();
        node.reset();
    }

    bool drive(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        return test::run_until(io, done, limit);
    }

    // A stream of the bare peer, and what happened on it.
    struct Peer {
        StreamPtr stream;
        bool opened = false;
        std::optional<Result<Bytes>> outcome;  // what it read until its end, or how it failed
    };

    // Opens a stream, writes `bytes` (and closes our side if `close`), then reads to the end.
    std::shared_ptr<Peer> open(Bytes bytes, bool close) {
        auto p = std::make_shared<Peer>();
        asio::co_spawn(
            io,
            [](std::shared_ptr<Muxer> muxer, std::shared_ptr<Peer> p, Bytes bytes,
               bool close) -> asio::awaitable<void> {
                auto s = co_await muxer->open_stream();
                if (!s) {
                    p->outcome = fail(s.error());
                    co_return;
                }
                p->stream = std::move(*s);
                p->opened = true;
                if (!bytes.empty()) (void)co_await p->stream->write(bytes);
                if (close) (void)co_await p->stream->close();
                Bytes all;
                for (;;) {
                    std::array<std::uint8_t, 256> piece{};
                    auto got = co_await p->stream->read_some(piece);
                    if (!got) {
                        p->outcome = fail(got.error());
                        co_return;
                    }
                    if (*got == 0) break;
                    all.insert(all.end(), piece.begin(),
                               piece.begin() + static_cast<std::ptrdiff_t>(*got));
                }
                p->outcome = std::move(all);
            }(muxer, p, std::move(bytes), close),
            asio::detached);
        return p;
    }

    ConnectionId connection() const {
        return node->all<ConnectionEstablished>().front().connection;
    }

    asio::io_context io;
    Keypair peer = Keypair::generate_ed25519();
    std::shared_ptr<Log> log;
    std::unique_ptr<test::Node<Recorder>> node;
    TransportHandle transport;
    std::shared_ptr<Muxer> muxer;
};

TEST_F(NegotiationTest, ProtocolBytesSentWithTheProposalReachTheHandler) {
    start({});
    const std::string bulk(5000, 'z');  // far beyond what one read takes ahead
    const struct {
        const char* why;
        std::vector<Bytes> writes;  // the bare peer's writes, then it closes
        std::string expected;
    } cases[] = {
        {"one write: proposal and data", {concat({proposal(), text("hello")})}, "hello"},
        {"one write: proposal and a long message", {concat({proposal(), text(bulk)})}, bulk},
        {"proposal, then data apart", {proposal(), text("apart")}, "apart"},
        {"proposal only", {proposal()}, ""},
        {"header and proposal apart, data with the proposal",
         {multistream::encode_message(multistream::protocol_id),
          concat({multistream::encode_message(protocol), text("late")})},
         "late"},
    };
    std::vector<std::shared_ptr<Peer>> peers;
    for (const auto& c : cases) {
        // Pieces are written one by one: the memory transport delivers each write whole.
        peers.push_back(open({}, false));
        auto& last = peers.back();
        ASSERT_TRUE(drive([&] { return last->opened; }));
        for (const auto& w : c.writes) {
            bool written = false;
            asio::co_spawn(
                io,
                [](Stream& s, Bytes w, bool& done) -> asio::awaitable<void> {
                    (void)co_await s.write(w);
                    done = true;
                }(*last->stream, w, written),
                asio::detached);
            ASSERT_TRUE(drive([&] { return written; }));
        }
        bool closed = false;
        asio::co_spawn(
            io,
            [](Stream& s, bool& done) -> asio::awaitable<void> {
                (void)co_await s.close();
                done = true;
            }(*last->stream, closed),
            asio::detached);
        ASSERT_TRUE(drive([&] { return closed; }));
    }
    ASSERT_TRUE(drive([&] { return log->received.size() == std::size(cases); }));
    std::vector<std::string> expected;
    for (const auto& c : cases) expected.push_back(c.expected);
    std::ranges::sort(expected);
    auto received = log->received;
    std::ranges::sort(received);
    EXPECT_EQ(received, expected);
    EXPECT_TRUE(log->read_errors.empty());
    // Each bare stream read the swarm's header and its echo of the proposal, then the end.
    for (const auto& p : peers) {
        ASSERT_TRUE(drive([&] { return p->outcome.has_value(); }));
        ASSERT_TRUE(*p->outcome) << p->outcome->error().message();
        EXPECT_EQ(**p->outcome, proposal());
    }
}

TEST_F(NegotiationTest, StalledNegotiationsAreResetAndBounded) {
    start({.negotiation_timeout = std::chrono::milliseconds(300),
           .max_negotiating_inbound_streams = 2});
    // Three streams that only send the header: two wait in negotiation, the third is over the
    // limit and is reset at once.
    const Bytes header = multistream::encode_message(multistream::protocol_id);
    auto first = open(header, false);
    auto second = open(header, false);
    ASSERT_TRUE(drive([&] { return first->opened && second->opened; }));
    auto third = open(header, false);
    ASSERT_TRUE(drive([&] { return third->outcome.has_value(); }));
    EXPECT_FALSE(first->outcome.has_value());
    EXPECT_FALSE(second->outcome.has_value());
    ASSERT_FALSE(*third->outcome);
    EXPECT_EQ(third->outcome->error(), Errc::stream_reset);

    // The two in negotiation are reset once their time is up.
    ASSERT_TRUE(drive([&] { return first->outcome && second->outcome; }));
    for (const auto& p : {first, second}) {
        ASSERT_FALSE(*p->outcome);
        EXPECT_EQ(p->outcome->error(), Errc::stream_reset);
    }
    EXPECT_TRUE(log->received.empty());

    // Their places are free again: two streams negotiate, and the connection stayed up.
    auto fourth = open(concat({proposal(), text("4")}), true);
    auto fifth = open(concat({proposal(), text("5")}), true);
    ASSERT_TRUE(drive([&] { return log->received.size() == 2; }));
    EXPECT_EQ(node->count<ConnectionClosed>(), 0u);
}

TEST_F(NegotiationTest, StreamsInNegotiationEndWithTheirConnection) {
    start({}, /*open_outbound=*/true);
    // The swarm's own outbound stream is waiting for the bare peer, which never answers.
    std::optional<StreamPtr> outbound;
    asio::co_spawn(
        io,
        [](std::shared_ptr<Muxer> m, std::optional<StreamPtr>& out) -> asio::awaitable<void> {
            auto s = co_await m->accept_stream();
            if (s) out = std::move(*s);
        }(muxer, outbound),
        asio::detached);
    ASSERT_TRUE(drive([&] { return outbound.has_value(); }));
    // Inbound: some streams complete their negotiation, some are half-way.
    std::vector<std::shared_ptr<Peer>> peers;
    for (int i = 0; i < 4; ++i) {
        peers.push_back(open(concat({proposal(), text("x")}), true));
        peers.push_back(open(multistream::encode_message(multistream::protocol_id), false));
    }
    ASSERT_TRUE(
        drive([&] { return std::ranges::all_of(peers, [](const auto& p) { return p->opened; }); }));
    ASSERT_TRUE(node->swarm->close_connection(connection()));
    ASSERT_TRUE(drive([&] { return node->count<ConnectionClosed>() == 1; }));
    // Every bare stream ends, none stays open on the swarm's side.
    ASSERT_TRUE(drive([&] {
        return std::ranges::all_of(peers, [](const auto& p) { return p->outcome.has_value(); });
    }));
    EXPECT_EQ(node->swarm->connection_count(), 0u);
    // Streams reach no handler after the close; the ones handed over before it were read
    // through or failed with the connection.
    const auto handed = log->received.size() + log->read_errors.size();
    drive([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(log->received.size() + log->read_errors.size(), handed);
    EXPECT_EQ(log->outbound_opened, 0u);
}

}  // namespace
}  // namespace p2p
