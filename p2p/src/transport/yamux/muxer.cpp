#include "transport/yamux/muxer.hpp"

#include <limits>
#include <memory>
#include <unordered_map>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "transport/signal.hpp"

namespace p2p::yamux {
namespace {

// Queued output beyond which writers wait for the connection to drain it.
constexpr std::size_t write_high_water = 1 << 20;
// Queued output beyond which the reader stops reading: only control frames (window updates,
// ping answers) get there, from a remote that sends but does not read.
constexpr std::size_t read_high_water = write_high_water + (256 << 10);
// Writes at least this large are framed where they lie (Session::write_lent) and the writer
// waits until they have been written; smaller ones are copied and the writer goes on at once.
constexpr std::size_t min_lent_write = 64 << 10;
// The read buffer starts small and doubles, up to its largest, whenever a read fills more than
// half of it: an idle connection holds little, a busy one takes in many frames at once.
constexpr std::size_t min_read_buffer = 64 << 10;
constexpr std::size_t max_read_buffer = 512 << 10;
// How long a closed connection waits for the remote to close its side before dropping it.
constexpr auto close_linger = std::chrono::seconds(5);

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(StreamPtr transport, asio::any_io_executor strand, Role role, Config config)
        : strand_(std::move(strand)),
          session_(role, config),
          transport_(std::move(transport)),
          output_ready_(strand_),
          drained_(strand_),
          accept_ready_(strand_),
          slot_free_(strand_),
          reader_done_(strand_) {}

    const asio::any_io_executor& strand() const { return strand_; }

    void start() {
        asio::co_spawn(strand_, read_loop(shared_from_this()), asio::detached);
        asio::co_spawn(strand_, write_loop(shared_from_this()), asio::detached);
    }

    // ---- stream operations, on the strand

    // While it waits, the reader lends `buffer` to the session, which puts arriving data
    // straight into it. A cancelled read ends with Errc::cancelled unless data came.
    asio::awaitable<Result<std::size_t>> read(StreamId id, MutableByteSpan buffer) {
        co_await asio::this_coro::throw_if_cancelled(false);
        for (;;) {
            const auto state = session_.stream(id);
            if (state.readable > 0) {
                const std::size_t n = session_.read(id, buffer);
                after_change();
                co_return n;
            }
            if (state.error == Errc::stream_reset) co_return fail(state.error);
            if (state.remote_finished) co_return 0;
            if (state.error) co_return fail(state.error);
            const auto cancellation = co_await asio::this_coro::cancellation_state;
            if (cancellation.cancelled() != asio::cancellation_type::none)
                co_return fail(Errc::cancelled);
            session_.lend(id, buffer);
            co_await waiter(id).wait();
            if (const std::size_t n = session_.end_loan(id); n > 0) {
                after_change();
                co_return n;
            }
        }
    }

    // A cancelled write ends with Errc::cancelled, but never while the session's output still
    // refers to the caller's bytes: that wait is bounded by the connection's own write.
    asio::awaitable<Result<void>> write(StreamId id, ByteSpan data) {
        co_await asio::this_coro::throw_if_cancelled(false);
        while (!data.empty()) {
            const auto cancellation = co_await asio::this_coro::cancellation_state;
            if (cancellation.cancelled() != asio::cancellation_type::none)
                co_return fail(Errc::cancelled);
            const auto state = session_.stream(id);
            if (state.error) co_return fail(state.error);
            if (state.local_closed) co_return fail(Errc::stream_closed);
            const std::size_t queued = session_.output_size();
            if (queued >= write_high_water) {
                co_await drained_.wait();
                continue;
            }
            if (state.send_window == 0) {
                co_await waiter(id).wait();
                continue;
            }
            const ByteSpan part = data.first(std::min(data.size(), write_high_water - queued));
            if (part.size() < min_lent_write) {
                data = data.subspan(session_.write(id, part));
                after_change();
                continue;
            }
            const std::size_t n = session_.write_lent(id, part);
            data = data.subspan(n);
            after_change();
            // The frames refer to the caller's bytes until the output taken next is written.
            const std::uint64_t holding = outputs_taken_ + 1;
            while (n > 0 && outputs_written_ < holding) co_await drained_.wait();
        }
        co_return Result<void>{};
    }

    asio::awaitable<Result<void>> close_stream(StreamId id) {
        const auto state = session_.stream(id);
        if (state.error) co_return fail(state.error);
        session_.close_stream(id);
        after_change();
        co_return Result<void>{};
    }

    void reset_stream(StreamId id) {
        session_.reset_stream(id);
        after_change();
    }

    void release_stream(StreamId id) {
        session_.release_stream(id);
        waiters_.erase(id);
        after_change();
    }

    asio::awaitable<Result<StreamPtr>> open_stream();
    asio::awaitable<Result<StreamPtr>> accept_stream();

    void close() {
        session_.close();
        after_change();
    }

  private:
    Signal& waiter(StreamId id) {
        auto it = waiters_.find(id);
        if (it == waiters_.end())
            it = waiters_.emplace(id, std::make_unique<Signal>(strand_)).first;
        return *it->second;
    }

    // After every change of the session: wake whoever may now go on.
    void after_change() {
        for (StreamId id : session_.take_changed()) {
            if (auto it = waiters_.find(id); it != waiters_.end()) it->second->notify();
        }
        if (session_.output_size() > 0 || session_.ended()) output_ready_.notify();
        if (session_.pending_inbound() > 0 || session_.ended()) accept_ready_.notify();
        if (session_.stream_count() < stream_count_seen_ || session_.ended()) slot_free_.notify();
        stream_count_seen_ = session_.stream_count();
    }

    static asio::awaitable<void> read_loop(std::shared_ptr<Connection> self) {
        Bytes buffer(min_read_buffer);
        while (!self->session_.ended()) {
            if (self->session_.output_size() > read_high_water) {
                co_await self->drained_.wait();
                continue;
            }
            auto got = co_await self->transport_->read_some(buffer);
            if (!got || *got == 0) {
                self->session_.connection_lost(got ? make_error_code(Errc::connection_closed)
                                                   : got.error());
            } else {
                self->session_.receive(ByteSpan(buffer).first(*got));
                if (*got > buffer.size() / 2 && buffer.size() < max_read_buffer)
                    buffer.resize(2 * buffer.size());
            }
            self->after_change();
        }
        self->reader_finished_ = true;
        self->reader_done_.notify();
    }

    static asio::awaitable<void> write_loop(std::shared_ptr<Connection> self) {
        OutputQueue::Taken sending;
        for (;;) {
            if (self->session_.output_size() == 0) {
                if (self->session_.ended()) break;
                co_await self->output_ready_.wait();
                continue;
            }
            self->session_.take_output(sending);
            ++self->outputs_taken_;
            auto written = co_await self->transport_->write_pieces(sending.pieces);
            self->outputs_written_ = self->outputs_taken_;
            self->drained_.notify();
            if (!written) {
                self->session_.connection_lost(written.error());
                self->after_change();
                break;
            }
        }
        // What is left is never written: writers whose bytes it refers to may go.
        self->session_.take_output(sending);
        sending = {};
        self->outputs_written_ = std::numeric_limits<std::uint64_t>::max();
        self->drained_.notify();
        // Orderly end: our side closes, the remote gets a while to close its side, then the
        // connection is dropped (which also ends a reader still waiting).
        co_await self->transport_->close();
        if (!self->reader_finished_) co_await self->reader_done_.wait_for(close_linger);
        self->transport_->reset();
    }

    asio::any_io_executor strand_;
    Session session_;
    StreamPtr transport_;
    std::unordered_map<StreamId, std::unique_ptr<Signal>> waiters_;
    Signal output_ready_, drained_, accept_ready_, slot_free_, reader_done_;
    std::size_t stream_count_seen_ = 0;
    // Outputs the writer has taken from the session, and of those how many are written.
    std::uint64_t outputs_taken_ = 0, outputs_written_ = 0;
    bool reader_finished_ = false;
};

// One stream's handle; every operation runs on the connection's strand.
class YamuxStream final : public Stream {
  public:
    YamuxStream(std::shared_ptr<Connection> connection, StreamId id)
        : connection_(std::move(connection)), id_(id) {}

    ~YamuxStream() override {
        asio::post(connection_->strand(), [c = connection_, id = id_] { c->release_stream(id); });
    }

    asio::awaitable<Result<std::size_t>> read_some(MutableByteSpan buffer) override {
        co_return co_await asio::co_spawn(connection_->strand(), connection_->read(id_, buffer),
                                          asio::use_awaitable);
    }

    asio::awaitable<Result<void>> write(ByteSpan data) override {
        co_return co_await asio::co_spawn(connection_->strand(), connection_->write(id_, data),
                                          asio::use_awaitable);
    }

    asio::awaitable<Result<void>> close() override {
        co_return co_await asio::co_spawn(connection_->strand(), connection_->close_stream(id_),
                                          asio::use_awaitable);
    }

    void reset() override {
        asio::post(connection_->strand(), [c = connection_, id = id_] { c->reset_stream(id); });
    }

  private:
    std::shared_ptr<Connection> connection_;
    StreamId id_;
};

asio::awaitable<Result<StreamPtr>> Connection::open_stream() {
    for (;;) {
        auto id = session_.open_stream();
        if (id) {
            after_change();
            co_return std::make_unique<YamuxStream>(shared_from_this(), *id);
        }
        if (id.error() != Errc::too_many_streams) co_return fail(id.error());
        if (session_.ended()) co_return fail(Errc::too_many_streams);
        co_await slot_free_.wait();
    }
}

asio::awaitable<Result<StreamPtr>> Connection::accept_stream() {
    for (;;) {
        if (auto id = session_.accept_stream())
            co_return std::make_unique<YamuxStream>(shared_from_this(), *id);
        if (session_.ended()) co_return fail(session_.error());
        co_await accept_ready_.wait();
    }
}

class YamuxMuxer final : public Muxer {
  public:
    explicit YamuxMuxer(std::shared_ptr<Connection> connection)
        : connection_(std::move(connection)) {}
    ~YamuxMuxer() override { close(); }

    asio::awaitable<Result<StreamPtr>> open_stream() override {
        co_return co_await asio::co_spawn(connection_->strand(), connection_->open_stream(),
                                          asio::use_awaitable);
    }

    asio::awaitable<Result<StreamPtr>> accept_stream() override {
        co_return co_await asio::co_spawn(connection_->strand(), connection_->accept_stream(),
                                          asio::use_awaitable);
    }

    asio::any_io_executor executor() const override { return connection_->strand(); }

    void close() override {
        asio::post(connection_->strand(), [c = connection_] { c->close(); });
    }

  private:
    std::shared_ptr<Connection> connection_;
};

}  // namespace

MuxerPtr start_muxer(StreamPtr connection, asio::any_io_executor strand, Role role, Config config) {
    auto shared =
        std::make_shared<Connection>(std::move(connection), std::move(strand), role, config);
    shared->start();
    return std::make_unique<YamuxMuxer>(std::move(shared));
}

}  // namespace p2p::yamux
