// The in-memory transport: streams with half-close, reset and back-pressure; connection close;
// listening and dialling rules.
#include "p2p/transport/memory/memory_transport.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "p2p/core/identity.hpp"
#include "swarm_harness.hpp"

namespace p2p {
namespace {

// A dialled connection between two memory transports, both ends at hand.
struct Link {
    // Declared first so that it is destroyed last, after the transports and connections that run
    // on it.
    asio::io_context io;
    // Must come before listener_side, whose initialiser reads it.
    PeerId listener_peer = PeerId::random();
    TransportHandle listener_side = make_memory_transport(listener_peer, io.get_executor());
    TransportHandle dialer_side = make_memory_transport(PeerId::random(), io.get_executor());
    ListenerPtr listener;
    std::optional<Connection> dialled;
    std::optional<Connection> accepted;
    Multiaddr address;

    // Listens, then lets one coroutine play both sides: it learns the address, dials it and takes
    // the incoming connection. The constructor returns even if this fails, leaving dialled or
    // accepted empty.
    Link() {
        listener = std::move(*listener_side->listen(memory_address(0)));
        // self is passed as a parameter because parameters are copied into the coroutine frame,
        // while captures would die with the temporary lambda at the end of this statement.
        asio::co_spawn(
            io,
            [](Link* self) -> asio::awaitable<void> {
                auto first = co_await self->listener->next();
                // The dial uses the address the listener reports, not the 0 that was asked for.
                self->address = std::get<ListenerNewAddress>(first).address;
                auto dial = co_await self->dialer_side->dial(self->address, self->listener_peer);
                if (dial) self->dialled = std::move(*dial);
                auto in = co_await self->listener->next();
                if (auto* c = std::get_if<ListenerIncoming>(&in))
                    self->accepted = std::move(c->connection);
            }(this),
            asio::detached);
        test::run_until(io, [&] { return dialled && accepted; });
    }

    // Runs `task` to its end (or the time limit) and returns its result.
    template <typename T>
    std::optional<T> run(asio::awaitable<T> task) {
        // Stays empty if the time limit passes first, so an empty result means that the task did
        // not finish.
        std::optional<T> out;
        asio::co_spawn(
            io,
            [](asio::awaitable<T> t, std::optional<T>* o) -> asio::awaitable<void> {
                o->emplace(co_await std::move(t));
            }(std::move(task), &out),
            asio::detached);
        test::run_until(io, [&] { return out.has_value(); });
        return out;
    }

    // The dialling side opens the stream and the listening side accepts it, so the first of the
    // pair belongs to the dialler.
    std::pair<StreamPtr, StreamPtr> streams() {
        auto opened = run(dialled->muxer->open_stream());
        auto taken = run(accepted->muxer->accept_stream());
        // The first star unwraps the optional from run(), the second the Result inside it.
        return {std::move(**opened), std::move(**taken)};
    }
};

// Collects chunks of up to 1000 bytes until a read returns 0, which marks the end of the stream.
// An error ends the loop at once and discards what was read so far.
asio::awaitable<Result<Bytes>> read_to_end(Stream& s) {
    Bytes all;
    std::uint8_t buffer[1000];
    for (;;) {
        auto n = co_await s.read_some(buffer);
        if (!n) co_return fail(n.error());
        if (*n == 0) co_return all;
        all.insert(all.end(), buffer, buffer + *n);
    }
}

TEST(MemoryTransport, ConnectsAsTheListenersPeer) {
    Link link;
    ASSERT_TRUE(link.dialled && link.accepted);
    // The dialler learns the identity of the peer it reached, and the accepted end reports the
    // address that was dialled.
    EXPECT_EQ(link.dialled->remote_peer, link.listener_peer);
    EXPECT_EQ(link.accepted->local_address, link.address);
    EXPECT_TRUE(link.listener_side->supports(Multiaddr::parse("/memory/4").value()));
    EXPECT_FALSE(link.listener_side->supports(Multiaddr::parse("/ip4/1.2.3.4/tcp/1").value()));

    // The port is taken; a wrong expected peer is refused; an unknown port refuses.
    EXPECT_EQ(link.dialer_side->listen(link.address).error(),
              std::make_error_code(std::errc::address_in_use));
    auto wrong = link.run(link.dialer_side->dial(link.address, PeerId::random()));
    EXPECT_EQ(wrong->error(), Errc::peer_id_mismatch);
    auto nobody = link.run(link.dialer_side->dial(memory_address(987'654), std::nullopt));
    EXPECT_EQ(nobody->error(), std::make_error_code(std::errc::connection_refused));
}

TEST(MemoryTransport, HalfCloseDeliversEverythingThenTheEnd) {
    Link link;
    auto [a, b] = link.streams();
    const Bytes hello{'h', 'e', 'l', 'l', 'o'};
    ASSERT_TRUE(link.run(a->write(hello))->has_value());
    ASSERT_TRUE(link.run(a->close())->has_value());
    // After its own close the writer gets a local error, while the bytes written before it still
    // reach b.
    EXPECT_EQ(link.run(a->write(hello))->error(), Errc::stream_closed);
    EXPECT_EQ(**link.run(read_to_end(*b)), hello);
    // The other direction still works after a's half-close.
    ASSERT_TRUE(link.run(b->write(hello))->has_value());
    ASSERT_TRUE(link.run(b->close())->has_value());
    EXPECT_EQ(**link.run(read_to_end(*a)), hello);
}

TEST(MemoryTransport, WriterWaitsForASlowReader) {
    Link link;
    auto [a, b] = link.streams();
    // Four times the window, so the write cannot complete until the other side has read most of
    // it.
    const Bytes big(4 * MemoryConfig{}.stream_window, 7);
    bool written = false;
    asio::co_spawn(
        link.io,
        [](Stream* s, const Bytes* data, bool* done) -> asio::awaitable<void> {
            auto r = co_await s->write(*data);
            *done = r.has_value();
            // Without this close, read_to_end() would never see the end of the stream and the test
            // would run into its time limit.
            co_await s->close();
        }(a.get(), &big, &written),
        asio::detached);
    // Nobody reads: the write cannot finish.
    EXPECT_FALSE(test::run_until(
        link.io, [&] { return written; }, std::chrono::milliseconds(50)));
    auto received = link.run(read_to_end(*b));
    // Already certain at this point: the reader ends only after the close, and the writer sets the
    // flag before closing.
    EXPECT_TRUE(written);
    EXPECT_EQ(received->value().size(), big.size());
}

TEST(MemoryTransport, ResetAndConnectionCloseEndPendingOperations) {
    Link link;
    auto [a, b] = link.streams();
    std::optional<Result<std::size_t>> pending;
    asio::co_spawn(
        link.io,
        [](Stream* s, std::optional<Result<std::size_t>>* out) -> asio::awaitable<void> {
            std::uint8_t buffer[10];
            *out = co_await s->read_some(buffer);
        }(b.get(), &pending),
        asio::detached);
    // Runs the coroutine up to its suspended read. Without this, the reset would come first and no
    // operation would be pending when it happens.
    link.io.poll();
    a->reset();
    ASSERT_TRUE(test::run_until(link.io, [&] { return pending.has_value(); }));
    EXPECT_EQ(pending->error(), Errc::stream_reset);
    // The reset ends both directions, so b can no longer write either.
    EXPECT_EQ(link.run(b->write(Bytes{1}))->error(), Errc::stream_reset);

    // A reset affects only its own stream; the connection still opens new ones.
    auto [c, d] = link.streams();
    link.dialled->muxer->close();
    // d belongs to the accepted side, so the close made by the dialler is seen at the other end
    // too, by existing streams as well as by later accepts.
    EXPECT_EQ(link.run(d->write(Bytes{1}))->error(), Errc::connection_closed);
    EXPECT_EQ(link.run(link.accepted->muxer->accept_stream())->error(), Errc::connection_closed);
    EXPECT_EQ(link.run(link.dialled->muxer->open_stream())->error(), Errc::connection_closed);
}

}  // namespace
}  // namespace p2p
