/*
 * Runs the Kademlia request and response exchanges of one connection. Behaviour events enter
 * through on_behaviour_event, and poll hands back queued notifications and stream openings. An
 * outbound request moves from to_open_ to opening_, then into a task whose outcome is queued as
 * ResponseReceived. An inbound stream cycles between a task that reads a request, a wait in
 * answering_ for the behaviour's Respond, and a task that writes the answer, until one of the
 * exchanges fails.
 */
#include "p2p/protocols/kad/handler.hpp"

#include "p2p/core/frame_io.hpp"
#include "p2p/swarm/stream_exchange.hpp"

namespace p2p::kad {

asio::awaitable<Result<Message>> read_message(Stream& stream) {
    // The size limit applies to the frame before decoding; a read failure is passed on with its
    // own error code.
    auto frame = co_await read_frame(stream, max_message_size);
    if (!frame) co_return fail(frame.error());
    co_return decode(*frame);
}

asio::awaitable<Result<void>> write_message(Stream& stream, const Message& message) {
    co_return co_await write_frame(stream, encode(message));
}

asio::awaitable<Result<Message>> send_request(Stream& stream, const Message& request) {
    if (auto w = co_await write_message(stream, request); !w) co_return fail(w.error());
    auto frame = co_await read_frame(stream, max_message_size);
    if (!frame) co_return fail(frame.error());
    // The result of this close is ignored: the response has already arrived, so a failed close
    // doesn't turn the request into an error.
    co_await stream.close();
    co_return decode(*frame);
}

namespace {

// The next request on an inbound stream. A remote that ended its side after its last request
// has our side ended as well rather than reset.
asio::awaitable<Result<Message>> next_request(Stream& stream) {
    auto request = co_await read_message(stream);
    if (!request && request.error() == Errc::stream_closed) co_await stream.close();
    co_return request;
}

// The behaviour's answer to a request; nothing to answer ends our side of the stream.
asio::awaitable<Result<void>> answer(Stream& stream, std::optional<Message> response) {
    if (response) co_return co_await write_message(stream, *response);
    co_return co_await stream.close();
}

// ADD_PROVIDER is the one request without a response: written and closed, it counts as done.
asio::awaitable<Result<Message>> exchange(Stream& stream, Message request) {
    if (request.type != MessageType::AddProvider) co_return co_await send_request(stream, request);
    if (auto w = co_await write_message(stream, request); !w) co_return fail(w.error());
    // With no response to wait for, a failed close is the last sign of trouble and does fail the
    // request.
    if (auto c = co_await stream.close(); !c) co_return fail(c.error());
    // The request itself is returned as the success value, so the caller handles both kinds of
    // exchange alike.
    co_return request;
}

}  // namespace

Handler::Handler(const ConnectionInfo& connection, HandlerConfig config, Mode mode)
    : config_(config),
      mode_(mode),
      io_(connection.io),
      tasks_(connection.executor, connection.waker) {}

std::vector<std::string> Handler::inbound_protocols() const {
    if (mode_ == Mode::Client) return {};
    return {std::string(protocol_name)};
}

// Queues ProtocolConfirmed at most once per direction: answered is true after a successful
// outbound exchange, false when an inbound stream is accepted.
void Handler::confirm(bool answered) {
    bool& done = answered ? answered_ : confirmed_;
    if (done) return;
    done = true;
    out_.emplace_back(ProtocolConfirmed{answered});
}

void Handler::on_inbound_stream(std::string, NegotiatedStreamPtr stream) {
    // The mode is tested here too, since SetMode may have changed it after inbound_protocols was
    // asked. With a limit of 2, a third concurrent stream is reset.
    if (mode_ == Mode::Client || inbound_streams_ >= config_.max_inbound_streams) {
        stream->reset();
        return;
    }
    // The slot is held across all requests on the stream and given back when a read or an answer
    // fails.
    ++inbound_streams_;
    confirm(false);
    read_next(std::move(stream));
}

void Handler::read_next(NegotiatedStreamPtr stream) {
    tasks_.spawn(exchange_on(io_, std::move(stream), config_.request_timeout, next_request),
                 [this](Exchanged<Result<Message>> in) {
                     if (!in.result) {
                         // The remote ended the stream (or broke the protocol, or fell silent):
                         // drop it, which resets it unless it is finished already.
                         --inbound_streams_;
                         return;
                     }
                     const InboundId id{next_inbound_++};
                     // No further read starts until Respond arrives for this id, so requests on
                     // one stream are answered one at a time. The behaviour has to respond even
                     // when it has no message to send, or the stream and its slot stay held.
                     answering_.emplace(id, std::move(in.stream));
                     out_.emplace_back(RequestReceived{id, std::move(*in.result)});
                 });
}

void Handler::on_outbound_stream(RequestId id, std::string, NegotiatedStreamPtr stream) {
    auto it = opening_.find(id);
    if (it == opening_.end()) return;
    // The request is moved out of the map entry before the erase below destroys it.
    auto request = [request = std::move(it->second)](Stream& s) mutable {
        return exchange(s, std::move(request));
    };
    opening_.erase(it);
    tasks_.spawn(exchange_on(io_, std::move(stream), config_.request_timeout, std::move(request)),
                 [this, id](Exchanged<Result<Message>> done) {
                     if (done.result) confirm(true);
                     out_.emplace_back(ResponseReceived{id, std::move(done.result)});
                 });
}

void Handler::on_outbound_stream_error(RequestId id, std::error_code error) {
    // The erase doubles as the lookup: an id that isn't being opened is ignored, so no second
    // response is reported for it.
    if (opening_.erase(id) == 0) return;
    out_.emplace_back(ResponseReceived{id, fail(error)});
}

void Handler::on_behaviour_event(FromBehaviour event) {
    if (auto* send = std::get_if<SendRequest>(&event)) {
        // Counts requests still waiting for a stream, not exchanges already running. With a limit
        // of 4, three queued and one opening, the next is answered at once with too_many_streams.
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
        auto reply = [response = std::move(respond->response)](Stream& s) mutable {
            return answer(s, std::move(response));
        };
        tasks_.spawn(exchange_on(io_, std::move(stream), config_.request_timeout, std::move(reply)),
                     [this](Exchanged<Result<void>> done) {
                         if (done.result) {
                             // The same stream goes back to reading and keeps its slot, so
                             // inbound_streams_ isn't raised again.
                             read_next(std::move(done.stream));
                         } else {
                             --inbound_streams_;
                         }
                     });
    } else {
        // Affects streams that arrive from now on; those already accepted carry on.
        mode_ = std::get<SetMode>(event).mode;
    }
}

bool Handler::keep_alive() const {
    // An inbound stream waiting for its next request counts as a running task, so it holds the
    // connection until that read ends. Events left in out_ don't count.
    return !to_open_.empty() || !opening_.empty() || !answering_.empty() || tasks_.size() > 0;
}

std::optional<HandlerAction<RequestId, Handler::ToBehaviour>> Handler::poll() {
    // Yields one action per call, with notifications ahead of new streams; the caller polls again
    // until it gets nullopt.
    if (!out_.empty()) {
        ToBehaviour event = std::move(out_.front());
        out_.pop_front();
        return NotifyBehaviour<ToBehaviour>{std::move(event)};
    }
    if (!to_open_.empty()) {
        SendRequest send = std::move(to_open_.front());
        to_open_.pop_front();
        const RequestId id = send.id;
        // The request is stored before the open is asked for, so that both on_outbound_stream and
        // on_outbound_stream_error can find it by id.
        opening_.emplace(id, std::move(send.request));
        return OpenStream<RequestId>{{std::string(protocol_name)}, id};
    }
    return std::nullopt;
}

}  // namespace p2p::kad
