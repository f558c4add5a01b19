#include "p2p/protocols/relay/handler.hpp"

#include <array>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "p2p/core/frame_io.hpp"
#include "p2p/core/timeout.hpp"
#include "p2p/swarm/stream_exchange.hpp"

namespace p2p::relay {

asio::awaitable<Result<HopMessage>> read_hop(Stream& stream) {
    auto frame = co_await read_frame(stream, max_message_size);
    if (!frame) co_return fail(frame.error());
    co_return decode_hop(*frame);
}

asio::awaitable<Result<void>> connect_stop(Stream& stream, const PeerId& source,
                                           const Limit& limit) {
    StopMessage connect;
    connect.type = StopMessage::Type::Connect;
    connect.peer = Peer{source, {}};
    connect.limit = limit;
    if (auto w = co_await write_frame(stream, encode(connect)); !w) co_return fail(w.error());
    auto frame = co_await read_frame(stream, max_message_size);
    if (!frame) co_return fail(frame.error());
    auto answer = decode_stop(*frame);
    if (!answer) co_return fail(answer.error());
    if (answer->type != StopMessage::Type::Status) co_return fail(Errc::protocol_violation);
    if (answer->status != Status::Ok) co_return fail(Errc::connection_refused);
    co_return Result<void>{};
}

namespace {

constexpr std::size_t copy_buffer_size = 16 * 1024;

// How long a direction that reached its byte limit still takes (and drops) its sender's bytes
// once the other direction has ended too; then its stream is reset. The wait lets the last
// bytes we sent on that stream arrive before the reset (a peer may discard unread data then).
constexpr auto linger_after_limit = std::chrono::seconds(5);

struct CircuitState {
    explicit CircuitState(Stream& first, Stream& second, const asio::any_io_executor& executor)
        : a(first), b(second), linger(executor) {}

    Stream& a;
    Stream& b;
    std::error_code cut;         // why the circuit was cut, if it was
    bool over_limit = false;     // a direction reached its byte limit
    Stream* finished[2] = {};    // closed after exactly its limit: a reset could lose bytes
    Stream* dropping = nullptr;  // the sender past its limit whose bytes are being dropped
    int directions_done = 0;
    bool lingering = false;
    asio::steady_timer linger;

    void cut_with(std::error_code why) {
        if (!cut) cut = why;
        for (Stream* s : {&a, &b}) {
            if (s != finished[0] && s != finished[1]) s->reset();
        }
    }
    void direction_done() {
        ++directions_done;
        start_linger();
    }
    // Once the other direction has returned, a direction that is dropping its sender's bytes has
    // linger_after_limit left.
    void start_linger() {
        if (!dropping || directions_done != 1 || lingering) return;
        lingering = true;
        linger.expires_after(linger_after_limit);
        linger.async_wait([stream = dropping](std::error_code ec) {
            if (!ec) stream->reset();
        });
    }
};

// One direction: from -> to, at most `limit` bytes (0: no limit), then half-close `to` when
// `from` ends. A sender that goes past the limit has exactly the bytes within it forwarded;
// then `to` is closed (its reader sees a clean end) and what `from` still sends is read and
// dropped until it ends or, once the other direction has ended too, linger_after_limit
// passes; the result is Errc::message_too_large. The other direction goes on meanwhile.
asio::awaitable<Result<void>> copy_within(CircuitState& state, Stream& from, Stream& to,
                                          std::uint64_t limit) {
    std::array<std::uint8_t, copy_buffer_size> buffer{};
    std::uint64_t total = 0;
    for (;;) {
        auto n = co_await from.read_some(buffer);
        if (!n) {
            state.cut_with(n.error());
            co_return fail(n.error());
        }
        if (*n == 0) co_return co_await to.close();
        std::size_t forward = *n;
        const bool over = limit != 0 && total + forward > limit;
        if (over) forward = static_cast<std::size_t>(limit - total);
        total += forward;
        if (forward > 0) {
            auto w = co_await to.write(ByteSpan(buffer).first(forward));
            if (!w) {
                state.cut_with(w.error());
                co_return fail(w.error());
            }
        }
        if (over) {
            state.over_limit = true;
            state.finished[state.finished[0] ? 1 : 0] = &to;
            co_await to.close();
            state.dropping = &from;
            state.start_linger();
            for (;;) {
                auto dropped = co_await from.read_some(buffer);
                if (!dropped || *dropped == 0) break;
            }
            state.dropping = nullptr;
            state.linger.cancel();
            co_return fail(Errc::message_too_large);
        }
    }
}

asio::awaitable<Result<void>> copy(CircuitState& state, Stream& from, Stream& to,
                                   std::uint64_t limit) {
    auto result = co_await copy_within(state, from, to, limit);
    state.direction_done();
    co_return result;
}

// Both directions at once, without the duration: the result as bridge() gives it.
asio::awaitable<Result<void>> copy_both(Stream& a, Stream& b, std::uint64_t bytes) {
    using namespace asio::experimental::awaitable_operators;
    CircuitState state(a, b, co_await asio::this_coro::executor);
    auto [forward, backward] = co_await (copy(state, a, b, bytes) && copy(state, b, a, bytes));
    if (state.over_limit) co_return fail(Errc::message_too_large);
    if (state.cut) co_return fail(state.cut);
    if (!forward) co_return fail(forward.error());
    if (!backward) co_return fail(backward.error());
    co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<void>> bridge(Stream& a, Stream& b, CircuitLimit limit) {
    if (limit.duration <= std::chrono::steady_clock::duration::zero())
        co_return co_await copy_both(a, b, limit.bytes);
    // Both streams have the duration: once it passes both are reset, which ends either
    // direction wherever it waits.
    co_return co_await within(a, limit.duration,
                              within(b, limit.duration, copy_both(a, b, limit.bytes)));
}

namespace {

// Writes `answer`, closes our side, and waits for the remote to finish reading.
asio::awaitable<Result<void>> answer_and_close(Stream& stream, HopMessage answer) {
    if (auto w = co_await write_frame(stream, encode(answer)); !w) co_return fail(w.error());
    if (auto c = co_await stream.close(); !c) co_return fail(c.error());
    std::array<std::uint8_t, 64> drain{};
    for (;;) {
        auto n = co_await stream.read_some(drain);
        if (!n) co_return fail(n.error());
        if (*n == 0) co_return Result<void>{};
    }
}

// The circuit on the hop stream: OK (written within `timeout`), then the bridge to
// `destination`, within the circuit's own limits.
asio::awaitable<Result<void>> carry(Stream& hop, Stream& destination, Limit limit,
                                    CircuitLimit circuit_limit,
                                    std::chrono::steady_clock::duration timeout) {
    HopMessage ok;
    ok.type = HopMessage::Type::Status;
    ok.status = Status::Ok;
    ok.limit = limit;
    if (auto w = co_await within(hop, timeout, write_frame(hop, encode(ok))); !w) {
        destination.reset();
        co_return fail(w.error());
    }
    co_return co_await bridge(hop, destination, circuit_limit);
}

HopMessage status_message(Status status) {
    HopMessage m;
    m.type = HopMessage::Type::Status;
    m.status = status;
    return m;
}

}  // namespace

Handler::Handler(const ConnectionInfo& connection, HandlerConfig config)
    : config_(config), io_(connection.io), tasks_(connection.executor, connection.waker) {}

std::vector<std::string> Handler::inbound_protocols() const {
    return {std::string(hop_protocol)};
}

void Handler::finish_hop(NegotiatedStreamPtr stream, HopMessage answer) {
    auto write = [answer = std::move(answer)](Stream& s) mutable {
        return answer_and_close(s, std::move(answer));
    };
    tasks_.spawn(exchange_on(io_, std::move(stream), config_.stream_timeout, std::move(write)),
                 [this](Exchanged<Result<void>>) { --hop_streams_; });
}

void Handler::on_inbound_stream(std::string, NegotiatedStreamPtr stream) {
    if (hop_streams_ >= config_.max_hop_streams) {
        stream->reset();
        return;
    }
    ++hop_streams_;
    tasks_.spawn(exchange_on(io_, std::move(stream), config_.stream_timeout, read_hop),
                 [this](Exchanged<Result<HopMessage>> in) {
                     const Result<HopMessage>& message = in.result;
                     std::optional<Status> refusal;
                     if (!message) {
                         // Unreadable: a malformed or oversized message is answered; a stream
                         // that ended or timed out is simply dropped.
                         const auto e = message.error();
                         if (e == Errc::protocol_violation || e == Errc::message_too_large) {
                             refusal = Status::MalformedMessage;
                         }
                     } else if (message->type == HopMessage::Type::Status) {
                         refusal = Status::UnexpectedMessage;
                     } else if (message->type == HopMessage::Type::Connect && !message->peer) {
                         refusal = Status::MalformedMessage;
                     }
                     if (refusal) {
                         out_.emplace_back(HopRefused{*refusal});
                         finish_hop(std::move(in.stream), status_message(*refusal));
                         return;
                     }
                     if (!message) {
                         --hop_streams_;
                         return;
                     }
                     const HopId id{next_hop_++};
                     waiting_.emplace(id, std::move(in.stream));
                     if (message->type == HopMessage::Type::Reserve) {
                         out_.emplace_back(ReserveRequested{id});
                     } else {
                         out_.emplace_back(ConnectRequested{id, message->peer->id});
                     }
                 });
}

void Handler::on_outbound_stream(CircuitId circuit, std::string, NegotiatedStreamPtr stream) {
    auto it = opening_.find(circuit);
    if (it == opening_.end()) return;
    auto connect = [source = it->second.source, limit = it->second.limit](Stream& s) {
        return connect_stop(s, source, limit);
    };
    opening_.erase(it);
    tasks_.spawn(exchange_on(io_, std::move(stream), config_.stream_timeout, std::move(connect)),
                 [this, circuit](Exchanged<Result<void>> done) {
                     Result<NegotiatedStreamPtr> stream = std::move(done.stream);
                     if (!done.result) stream = fail(done.result.error());
                     out_.emplace_back(StopFinished{circuit, std::move(stream)});
                 });
}

void Handler::on_outbound_stream_error(CircuitId circuit, std::error_code error) {
    if (opening_.erase(circuit) == 0) return;
    out_.emplace_back(StopFinished{circuit, fail(error)});
}

void Handler::on_behaviour_event(FromBehaviour event) {
    if (auto* answer = std::get_if<AnswerHop>(&event)) {
        if (answer->reserved_until) reserved_until_ = answer->reserved_until;
        auto it = waiting_.find(answer->id);
        if (it == waiting_.end()) return;
        NegotiatedStreamPtr stream = std::move(it->second);
        waiting_.erase(it);
        finish_hop(std::move(stream), std::move(answer->answer));
    } else if (auto* open = std::get_if<OpenStop>(&event)) {
        to_open_.push_back(std::move(*open));
    } else {
        auto& bridge_request = std::get<Bridge>(event);
        auto it = waiting_.find(bridge_request.id);
        if (it == waiting_.end()) {
            // The hop stream is gone: nobody to bridge to.
            out_.emplace_back(
                CircuitEnded{bridge_request.circuit, make_error_code(Errc::stream_reset)});
            return;
        }
        NegotiatedStreamPtr hop = std::move(it->second);
        waiting_.erase(it);
        ++circuits_;
        const CircuitId circuit = bridge_request.circuit;
        // The destination's stream stays in the task's frame, on the swarm's strand, like the hop
        // stream; the circuit borrows both. It bounds its own steps: the OK within the stream
        // timeout, the copying within the circuit's limits.
        auto relay = [destination = std::move(bridge_request.destination),
                      limit = bridge_request.limit, circuit_limit = bridge_request.circuit_limit,
                      timeout = config_.stream_timeout](Stream& s) {
            return carry(s, *destination, limit, circuit_limit, timeout);
        };
        tasks_.spawn(exchange_on(io_, std::move(hop), std::move(relay)),
                     [this, circuit](Exchanged<Result<void>> done) {
                         --hop_streams_;
                         --circuits_;
                         out_.emplace_back(CircuitEnded{
                             circuit, done.result ? std::error_code{} : done.result.error()});
                     });
    }
}

bool Handler::keep_alive() const {
    return circuits_ > 0 || !waiting_.empty() || !to_open_.empty() || !opening_.empty() ||
           (reserved_until_ && Clock::now() < *reserved_until_);
}

std::optional<HandlerAction<CircuitId, Handler::ToBehaviour>> Handler::poll() {
    if (!out_.empty()) {
        ToBehaviour event = std::move(out_.front());
        out_.pop_front();
        return NotifyBehaviour<ToBehaviour>{std::move(event)};
    }
    if (!to_open_.empty()) {
        OpenStop open = std::move(to_open_.front());
        to_open_.pop_front();
        const CircuitId circuit = open.circuit;
        opening_.emplace(circuit, std::move(open));
        return OpenStream<CircuitId>{{std::string(stop_protocol)}, circuit};
    }
    return std::nullopt;
}

}  // namespace p2p::relay
