#include "p2p/protocols/relay/handler.hpp"

#include <array>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "p2p/core/frame_io.hpp"
#include "protocols/watchdog.hpp"

namespace p2p::relay {

asio::awaitable<Result<HopMessage>> read_hop(Stream& stream,
                                             std::chrono::steady_clock::duration timeout) {
    Watchdog watchdog(co_await asio::this_coro::executor, stream, timeout);
    auto frame = co_await read_frame(stream, max_message_size);
    if (watchdog.fired()) co_return fail(Errc::timeout);
    if (!frame) co_return fail(frame.error());
    co_return decode_hop(*frame);
}

asio::awaitable<Result<void>> connect_stop(Stream& stream, const PeerId& source,
                                           const Limit& limit,
                                           std::chrono::steady_clock::duration timeout) {
    Watchdog watchdog(co_await asio::this_coro::executor, stream, timeout);
    StopMessage connect;
    connect.type = StopMessage::Type::Connect;
    connect.peer = Peer{source, {}};
    connect.limit = limit;
    auto written = co_await write_frame(stream, encode(connect));
    if (!written) co_return fail(watchdog.fired() ? make_error_code(Errc::timeout) : written.error());
    auto frame = co_await read_frame(stream, max_message_size);
    if (watchdog.fired()) co_return fail(Errc::timeout);
    if (!frame) co_return fail(frame.error());
    auto answer = decode_stop(*frame);
    if (!answer) co_return fail(answer.error());
    if (answer->type != StopMessage::Type::Status) co_return fail(Errc::protocol_violation);
    if (answer->status != Status::Ok) co_return fail(Errc::connection_refused);
    co_return Result<void>{};
}

namespace {

constexpr std::size_t copy_buffer_size = 16 * 1024;

struct CircuitState {
    Stream& a;
    Stream& b;
    std::error_code cut;  // why the circuit was cut, if it was
    void cut_with(std::error_code why) {
        if (!cut) cut = why;
        a.reset();
        b.reset();
    }
};

// One direction: from -> to, at most `limit` bytes, then half-close `to` when `from` ends.
asio::awaitable<Result<void>> copy(CircuitState& state, Stream& from, Stream& to,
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
        total += *n;
        if (limit != 0 && total > limit) {
            state.cut_with(make_error_code(Errc::message_too_large));
            co_return fail(Errc::message_too_large);
        }
        auto w = co_await to.write(ByteSpan(buffer).first(*n));
        if (!w) {
            state.cut_with(w.error());
            co_return fail(w.error());
        }
    }
}

}  // namespace

asio::awaitable<Result<void>> bridge(Stream& a, Stream& b, CircuitLimit limit) {
    using namespace asio::experimental::awaitable_operators;
    CircuitState state{a, b, {}};
    std::optional<Watchdog> deadline_a, deadline_b;
    const auto executor = co_await asio::this_coro::executor;
    if (limit.duration > std::chrono::steady_clock::duration::zero()) {
        deadline_a.emplace(executor, a, limit.duration);
        deadline_b.emplace(executor, b, limit.duration);
    }
    auto [forward, backward] =
        co_await (copy(state, a, b, limit.bytes) && copy(state, b, a, limit.bytes));
    if (deadline_a && (deadline_a->fired() || deadline_b->fired())) co_return fail(Errc::timeout);
    if (state.cut) co_return fail(state.cut);
    if (!forward) co_return fail(forward.error());
    if (!backward) co_return fail(backward.error());
    co_return Result<void>{};
}

namespace {

struct HopRead {
    NegotiatedStreamPtr stream;
    Result<HopMessage> message;
};

asio::awaitable<HopRead> read_hop_owned(NegotiatedStreamPtr stream,
                                        std::chrono::steady_clock::duration timeout) {
    auto message = co_await read_hop(*stream, timeout);
    co_return HopRead{std::move(stream), std::move(message)};
}

// Writes `answer`, closes our side, and waits (bounded) for the remote to finish reading.
asio::awaitable<void> answer_and_close(NegotiatedStreamPtr stream, HopMessage answer,
                                       std::chrono::steady_clock::duration timeout) {
    Watchdog watchdog(co_await asio::this_coro::executor, *stream, timeout);
    if (!co_await write_frame(*stream, encode(answer))) co_return;
    co_await stream->close();
    std::array<std::uint8_t, 64> drain{};
    for (;;) {
        auto n = co_await stream->read_some(drain);
        if (!n || *n == 0) co_return;
    }
}

asio::awaitable<Result<NegotiatedStreamPtr>> open_stop(NegotiatedStreamPtr stream, PeerId source,
                                                       Limit limit,
                                                       std::chrono::steady_clock::duration timeout) {
    auto done = co_await connect_stop(*stream, source, limit, timeout);
    if (!done) co_return fail(done.error());
    co_return std::move(stream);
}

asio::awaitable<std::error_code> run_circuit(NegotiatedStreamPtr hop, NegotiatedStreamPtr dst,
                                             Limit limit, CircuitLimit circuit_limit,
                                             std::chrono::steady_clock::duration timeout) {
    HopMessage ok;
    ok.type = HopMessage::Type::Status;
    ok.status = Status::Ok;
    ok.limit = limit;
    {
        Watchdog watchdog(co_await asio::this_coro::executor, *hop, timeout);
        if (auto w = co_await write_frame(*hop, encode(ok)); !w) {
            dst->reset();
            co_return w.error();
        }
    }
    auto bridged = co_await bridge(*hop, *dst, circuit_limit);
    co_return bridged ? std::error_code{} : bridged.error();
}

HopMessage status_message(Status status) {
    HopMessage m;
    m.type = HopMessage::Type::Status;
    m.status = status;
    return m;
}

}  // namespace

Handler::Handler(const ConnectionInfo& connection, HandlerConfig config)
    : config_(config), tasks_(connection.executor, connection.waker) {}

std::vector<std::string> Handler::inbound_protocols() const { return {std::string(hop_protocol)}; }

void Handler::on_inbound_stream(std::string, NegotiatedStreamPtr stream) {
    if (hop_streams_ >= config_.max_hop_streams) {
        stream->reset();
        return;
    }
    ++hop_streams_;
    tasks_.spawn(read_hop_owned(std::move(stream), config_.stream_timeout), [this](HopRead in) {
        if (!in.stream) {
            --hop_streams_;
            return;
        }
        std::optional<Status> refusal;
        if (!in.message) {
            // Unreadable: a malformed or oversized message is answered; a stream that ended or
            // timed out is simply dropped.
            const auto e = in.message.error();
            if (e == Errc::protocol_violation || e == Errc::message_too_large) {
                refusal = Status::MalformedMessage;
            }
        } else if (in.message->type == HopMessage::Type::Status) {
            refusal = Status::UnexpectedMessage;
        } else if (in.message->type == HopMessage::Type::Connect && !in.message->peer) {
            refusal = Status::MalformedMessage;
        }
        if (refusal || !in.message) {
            if (refusal) {
                out_.emplace_back(HopRefused{*refusal});
                tasks_.spawn(answer_and_close(std::move(in.stream), status_message(*refusal),
                                              config_.stream_timeout),
                             [this] { --hop_streams_; });
            } else {
                --hop_streams_;
            }
            return;
        }
        const HopId id{next_hop_++};
        waiting_.emplace(id, std::move(in.stream));
        if (in.message->type == HopMessage::Type::Reserve) {
            out_.emplace_back(ReserveRequested{id});
        } else {
            out_.emplace_back(ConnectRequested{id, in.message->peer->id});
        }
    });
}

void Handler::on_outbound_stream(CircuitId circuit, std::string, NegotiatedStreamPtr stream) {
    auto it = opening_.find(circuit);
    if (it == opening_.end()) return;
    OpenStop open = std::move(it->second);
    opening_.erase(it);
    tasks_.spawn(open_stop(std::move(stream), open.source, open.limit, config_.stream_timeout),
                 [this, circuit](Result<NegotiatedStreamPtr> result) {
                     out_.emplace_back(StopFinished{circuit, std::move(result)});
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
        tasks_.spawn(answer_and_close(std::move(stream), std::move(answer->answer),
                                      config_.stream_timeout),
                     [this] { --hop_streams_; });
    } else if (auto* open = std::get_if<OpenStop>(&event)) {
        to_open_.push_back(std::move(*open));
    } else {
        auto& bridge_request = std::get<Bridge>(event);
        auto it = waiting_.find(bridge_request.id);
        if (it == waiting_.end()) {
            // The hop stream is gone: nobody to bridge to.
            out_.emplace_back(CircuitEnded{bridge_request.circuit,
                                           make_error_code(Errc::stream_reset)});
            return;
        }
        NegotiatedStreamPtr hop = std::move(it->second);
        waiting_.erase(it);
        ++circuits_;
        const CircuitId circuit = bridge_request.circuit;
        tasks_.spawn(run_circuit(std::move(hop), std::move(bridge_request.destination),
                                 bridge_request.limit, bridge_request.circuit_limit,
                                 config_.stream_timeout),
                     [this, circuit](std::error_code error) {
                         --hop_streams_;
                         --circuits_;
                         out_.emplace_back(CircuitEnded{circuit, error});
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
