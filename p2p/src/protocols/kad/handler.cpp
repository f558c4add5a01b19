#include "p2p/protocols/kad/handler.hpp"

#include <asio/this_coro.hpp>

#include "p2p/core/frame_io.hpp"
#include "protocols/watchdog.hpp"

namespace p2p::kad {

asio::awaitable<Result<Message>> read_message(Stream& stream,
                                              std::chrono::steady_clock::duration timeout) {
    Watchdog watchdog(co_await asio::this_coro::executor, stream, timeout);
    auto frame = co_await read_frame(stream, max_message_size);
    if (watchdog.fired()) co_return fail(Errc::timeout);
    if (!frame) co_return fail(frame.error());
    co_return decode(*frame);
}

asio::awaitable<Result<void>> write_message(Stream& stream, const Message& message) {
    co_return co_await write_frame(stream, encode(message));
}

asio::awaitable<Result<Message>> send_request(Stream& stream, const Message& request,
                                              std::chrono::steady_clock::duration timeout) {
    Watchdog watchdog(co_await asio::this_coro::executor, stream, timeout);
    if (auto w = co_await write_message(stream, request); !w) {
        co_return fail(watchdog.fired() ? make_error_code(Errc::timeout) : w.error());
    }
    auto frame = co_await read_frame(stream, max_message_size);
    if (watchdog.fired()) co_return fail(Errc::timeout);
    if (!frame) co_return fail(frame.error());
    co_await stream.close();
    co_return decode(*frame);
}

namespace {

struct Inbound {
    NegotiatedStreamPtr stream;
    Result<Message> request;
};

asio::awaitable<Inbound> read_inbound(NegotiatedStreamPtr stream,
                                      std::chrono::steady_clock::duration timeout) {
    auto request = co_await read_message(*stream, timeout);
    // The remote ended its side after its last request: end ours as well rather than reset.
    if (!request && request.error() == Errc::stream_closed) co_await stream->close();
    co_return Inbound{std::move(stream), std::move(request)};
}

struct Answered {
    NegotiatedStreamPtr stream;
    bool ok = false;
};

asio::awaitable<Answered> answer(NegotiatedStreamPtr stream, std::optional<Message> response,
                                 std::chrono::steady_clock::duration timeout) {
    bool ok = false;
    {
        Watchdog watchdog(co_await asio::this_coro::executor, *stream, timeout);
        if (response) {
            ok = (co_await write_message(*stream, *response)).has_value();
        } else {
            ok = (co_await stream->close()).has_value();
        }
    }
    co_return Answered{std::move(stream), ok};
}

// ADD_PROVIDER is the one request without a response: written and closed, it counts as done.
asio::awaitable<Result<Message>> exchange(NegotiatedStreamPtr stream, Message request,
                                          std::chrono::steady_clock::duration timeout) {
    if (request.type != MessageType::AddProvider) {
        co_return co_await send_request(*stream, request, timeout);
    }
    Watchdog watchdog(co_await asio::this_coro::executor, *stream, timeout);
    if (auto w = co_await write_message(*stream, request); !w) co_return fail(w.error());
    if (auto c = co_await stream->close(); !c) co_return fail(c.error());
    co_return request;
}

}  // namespace

Handler::Handler(const ConnectionInfo& connection, HandlerConfig config, Mode mode)
    : config_(config), mode_(mode), tasks_(connection.executor, connection.waker) {}

std::vector<std::string> Handler::inbound_protocols() const {
    if (mode_ == Mode::Client) return {};
    return {std::string(protocol_name)};
}

void Handler::confirm(bool answered) {
    bool& done = answered ? answered_ : confirmed_;
    if (done) return;
    done = true;
    out_.emplace_back(ProtocolConfirmed{answered});
}

void Handler::on_inbound_stream(std::string, NegotiatedStreamPtr stream) {
    if (mode_ == Mode::Client || inbound_streams_ >= config_.max_inbound_streams) {
        stream->reset();
        return;
    }
    ++inbound_streams_;
    confirm(false);
    read_next(std::move(stream));
}

void Handler::read_next(NegotiatedStreamPtr stream) {
    tasks_.spawn(read_inbound(std::move(stream), config_.request_timeout), [this](Inbound in) {
        if (!in.request || !in.stream) {
            // The remote ended the stream (or broke the protocol): drop it, which resets it
            // unless it is finished already.
            --inbound_streams_;
            return;
        }
        const InboundId id{next_inbound_++};
        answering_.emplace(id, std::move(in.stream));
        out_.emplace_back(RequestReceived{id, std::move(*in.request)});
    });
}

void Handler::on_outbound_stream(RequestId id, std::string, NegotiatedStreamPtr stream) {
    auto it = opening_.find(id);
    if (it == opening_.end()) return;
    Message request = std::move(it->second);
    opening_.erase(it);
    tasks_.spawn(exchange(std::move(stream), std::move(request), config_.request_timeout),
                 [this, id](Result<Message> response) {
                     if (response) confirm(true);
                     out_.emplace_back(ResponseReceived{id, std::move(response)});
                 });
}

void Handler::on_outbound_stream_error(RequestId id, std::error_code error) {
    if (opening_.erase(id) == 0) return;
    out_.emplace_back(ResponseReceived{id, fail(error)});
}

void Handler::on_behaviour_event(FromBehaviour event) {
    if (auto* send = std::get_if<SendRequest>(&event)) {
        if (to_open_.size() + opening_.size() >= config_.max_pending_requests) {
            out_.emplace_back(ResponseReceived{send->id, fail(Errc::too_many_streams)});
            return;
        }
        to_open_.push_back(std::move(*send));
    } else if (auto* respond = std::get_if<Respond>(&event)) {
        auto it = answering_.find(respond->id);
        if (it == answering_.end()) return;
        NegotiatedStreamPtr stream = std::move(it->second);
        answering_.erase(it);
        tasks_.spawn(
            answer(std::move(stream), std::move(respond->response), config_.request_timeout),
            [this](Answered done) {
                if (done.ok && done.stream) {
                    read_next(std::move(done.stream));
                } else {
                    --inbound_streams_;
                }
            });
    } else {
        mode_ = std::get<SetMode>(event).mode;
    }
}

bool Handler::keep_alive() const {
    return !to_open_.empty() || !opening_.empty() || !answering_.empty() || tasks_.size() > 0;
}

std::optional<HandlerAction<RequestId, Handler::ToBehaviour>> Handler::poll() {
    if (!out_.empty()) {
        ToBehaviour event = std::move(out_.front());
        out_.pop_front();
        return NotifyBehaviour<ToBehaviour>{std::move(event)};
    }
    if (!to_open_.empty()) {
        SendRequest send = std::move(to_open_.front());
        to_open_.pop_front();
        const RequestId id = send.id;
        opening_.emplace(id, std::move(send.request));
        return OpenStream<RequestId>{{std::string(protocol_name)}, id};
    }
    return std::nullopt;
}

}  // namespace p2p::kad
