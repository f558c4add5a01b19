// Request-response, one connection: one stream per request both ways. An inbound request is
// read, handed to the behaviour, and its stream waits for the program's response until
// Config::request_timeout; an outbound request gets its answer within the same limit. The reads
// and writes run on the connection's strand (exchange_on); only their results come back to the
// swarm's strand.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "p2p/core/log.hpp"
#include "p2p/protocols/request_response/wire.hpp"
#include "p2p/swarm/handler.hpp"
#include "p2p/swarm/stream_exchange.hpp"
#include "p2p/swarm/waker.hpp"

namespace p2p::request_response {

// How requests and responses become bytes. A message that does not decode resets its stream;
// one that does not encode fails its exchange. Errors are the codec's own.
template <typename C>
concept Codec = std::copy_constructible<C> &&
    requires(const C& c, const typename C::Request& request, const typename C::Response& response,
             ByteSpan bytes) {
    { c.encode_request(request) } -> std::same_as<Result<Bytes>>;
    { c.decode_request(bytes) } -> std::same_as<Result<typename C::Request>>;
    { c.encode_response(response) } -> std::same_as<Result<Bytes>>;
    { c.decode_response(bytes) } -> std::same_as<Result<typename C::Response>>;
};

struct Config {
    std::vector<std::string> protocols;                                   // offered in this order
    std::chrono::milliseconds request_timeout{std::chrono::seconds(10)};  // default 10 s
    std::size_t max_message_size = 1024 * 1024;   // each way (default 1 MiB)
    std::size_t max_inbound_per_connection = 16;  // requests at once; more are reset
    bool inbound = true;  // take requests (list the protocols); false: only send them
};

template <Codec C>
class Handler {
  public:
    struct SendRequest {
        OutboundRequestId id;
        typename C::Request request;
    };
    struct Respond {
        InboundRequestId id;
        typename C::Response response;
    };
    struct GotRequest {
        InboundRequestId id;
        typename C::Request request;
    };
    struct GotResponse {
        OutboundRequestId id;
        typename C::Response response;
    };
    struct OutboundFailed {
        OutboundRequestId id;
        Failure failure;
    };
    struct InboundFailed {
        InboundRequestId id;
        Failure failure;
    };
    struct ResponseSent {
        InboundRequestId id;
    };

    using FromBehaviour = std::variant<SendRequest, Respond>;
    using ToBehaviour =
        std::variant<GotRequest, GotResponse, OutboundFailed, InboundFailed, ResponseSent>;
    using OutboundInfo = OutboundRequestId;

    // `next_inbound` numbers inbound requests across all connections of the behaviour.
    Handler(std::shared_ptr<const Config> config, C codec,
            std::shared_ptr<std::uint64_t> next_inbound, const ConnectionInfo& connection)
        : config_(std::move(config)),
          codec_(std::move(codec)),
          next_inbound_(std::move(next_inbound)),
          io_(connection.io),
          tasks_(connection.executor, connection.waker) {}

    std::vector<std::string> inbound_protocols() const {
        return config_->inbound ? config_->protocols : std::vector<std::string>{};
    }

    void on_inbound_stream(std::string, NegotiatedStreamPtr stream) {
        if (inbound_ >= config_->max_inbound_per_connection) {
            log::warn("request-response: more than {} inbound requests, resetting one",
                      config_->max_inbound_per_connection);
            return;  // dropping resets it
        }
        ++inbound_;
        const InboundRequestId id{(*next_inbound_)++};
        auto read = [max_size = config_->max_message_size](Stream& s) {
            return read_message(s, max_size);
        };
        tasks_.spawn(exchange_on(io_, std::move(stream), config_->request_timeout, std::move(read)),
                     [this, id](Exchanged<Result<Bytes>> r) {
                         on_request(id, std::move(r.stream), std::move(r.result));
                     });
    }

    void on_outbound_stream(OutboundInfo id, std::string, NegotiatedStreamPtr stream) {
        auto it = outbound_.find(id);
        if (it == outbound_.end()) return;
        auto request = codec_.encode_request(it->second);
        outbound_.erase(it);
        if (!request) {
            events_.push_back(OutboundFailed{id, Failure{Failure::Kind::Io, request.error()}});
            return;  // the stream is dropped, which resets it
        }
        auto ask = [request = std::move(*request), max_size = config_->max_message_size,
                    codec = codec_](Stream& s) {
            return write_then_read(s, request, max_size, codec);
        };
        tasks_.spawn(
            exchange_on(io_, std::move(stream), config_->request_timeout, std::move(ask)),
            [this, id](Exchanged<Result<Bytes>> r) { on_response(id, std::move(r.result)); });
    }

    void on_outbound_stream_error(OutboundInfo id, std::error_code error) {
        outbound_.erase(id);
        events_.push_back(OutboundFailed{id, failure_of(error)});
    }

    void on_behaviour_event(FromBehaviour event) {
        if (auto* send = std::get_if<SendRequest>(&event)) {
            outbound_.emplace(send->id, std::move(send->request));
            to_open_.push_back(send->id);
            return;
        }
        auto& respond = std::get<Respond>(event);
        auto it = waiting_.find(respond.id);
        if (it == waiting_.end()) return;  // timed out already
        auto stream = std::move(it->second.stream);
        it->second.deadline->cancel();
        waiting_.erase(it);
        const InboundRequestId id = respond.id;
        auto response = encode_response(std::move(respond.response));
        if (!response) {
            --inbound_;
            events_.push_back(InboundFailed{id, Failure{Failure::Kind::Io, response.error()}});
            return;
        }
        auto write = [bytes = std::move(*response)](Stream& s) { return write_message(s, bytes); };
        tasks_.spawn(
            exchange_on(io_, std::move(stream), config_->request_timeout, std::move(write)),
            [this, id](Exchanged<Result<void>> r) {
                --inbound_;
                if (r.result)
                    events_.push_back(ResponseSent{id});
                else
                    events_.push_back(InboundFailed{id, failure_of(r.result.error())});
            });
    }

    bool keep_alive() const { return !outbound_.empty() || !waiting_.empty(); }

    std::optional<HandlerAction<OutboundInfo, ToBehaviour>> poll() {
        if (!events_.empty()) {
            auto event = std::move(events_.front());
            events_.pop_front();
            return NotifyBehaviour<ToBehaviour>{std::move(event)};
        }
        if (!to_open_.empty()) {
            const OutboundRequestId id = to_open_.front();
            to_open_.pop_front();
            return OpenStream<OutboundInfo>{config_->protocols, id};
        }
        return std::nullopt;
    }

  private:
    // A codec that lends buffers for responses (response_buffer) gives one for each response,
    // taken once the request is written, which spares allocating and clearing a large one.
    static Bytes response_buffer(const C& codec) {
        if constexpr (requires {
                          { codec.response_buffer() } -> std::same_as<Bytes>;
                      }) {
            return codec.response_buffer();
        } else {
            return {};
        }
    }

    static asio::awaitable<Result<Bytes>> write_then_read(Stream& stream, const Bytes& request,
                                                          std::size_t max_size, const C& codec) {
        if (auto w = co_await write_message(stream, request); !w) co_return fail(w.error());
        auto response = co_await read_message(stream, max_size, response_buffer(codec));
        if (!response) co_return response;
        // The responder closes after its response. Waiting for that lets its close complete;
        // dropping the stream before would reset it and fail the responder's side.
        if (auto end = co_await read_end(stream); !end) co_return fail(end.error());
        co_return response;
    }

    // Ends when `timer` expires or is cancelled.
    static asio::awaitable<void> wait(std::shared_ptr<asio::steady_timer> timer) {
        std::error_code ec;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }

    struct Waiting {
        NegotiatedStreamPtr stream;
        std::shared_ptr<asio::steady_timer> deadline;  // cancelled once answered
    };

    void on_request(InboundRequestId id, NegotiatedStreamPtr stream, Result<Bytes> bytes) {
        Result<typename C::Request> request =
            bytes ? codec_.decode_request(*bytes)
                  : Result<typename C::Request>(fail(bytes.error()));
        if (!request) {
            --inbound_;
            log::warn("request-response: inbound request refused, stream reset: {}",
                      request.error().message());
            events_.push_back(InboundFailed{id, failure_of(request.error())});
            return;  // the stream is dropped, which resets it
        }
        auto deadline =
            std::make_shared<asio::steady_timer>(tasks_.executor(), config_->request_timeout);
        waiting_.emplace(id, Waiting{std::move(stream), deadline});
        events_.push_back(GotRequest{id, std::move(*request)});
        // The program must answer in time; otherwise the stream is reset.
        tasks_.spawn(wait(std::move(deadline)), [this, id] {
            auto it = waiting_.find(id);
            if (it == waiting_.end()) return;
            waiting_.erase(it);
            --inbound_;
            events_.push_back(InboundFailed{id, Failure{Failure::Kind::ResponseOmission, {}}});
        });
    }

    // A codec that can write a response into the response's own buffers
    // (encode_response_buffer) is given the response to consume, which spares a copy of a large
    // one.
    Result<Bytes> encode_response(typename C::Response&& response) const {
        if constexpr (requires(typename C::Response r) {
                          {
                              codec_.encode_response_buffer(std::move(r))
                              } -> std::same_as<Result<Bytes>>;
                      }) {
            return codec_.encode_response_buffer(std::move(response));
        } else {
            return codec_.encode_response(response);
        }
    }

    // A codec that can take the received buffer over (decode_response_buffer) is given it,
    // which spares a copy of a large response.
    Result<typename C::Response> decode_response(Bytes&& bytes) const {
        if constexpr (requires(Bytes b) {
                          {
                              codec_.decode_response_buffer(std::move(b))
                              } -> std::same_as<Result<typename C::Response>>;
                      }) {
            return codec_.decode_response_buffer(std::move(bytes));
        } else {
            return codec_.decode_response(bytes);
        }
    }

    void on_response(OutboundRequestId id, Result<Bytes> bytes) {
        Result<typename C::Response> response =
            bytes ? decode_response(std::move(*bytes))
                  : Result<typename C::Response>(fail(bytes.error()));
        if (!response) {
            log::debug("request-response: request {} failed: {}", id.value,
                       response.error().message());
            events_.push_back(OutboundFailed{id, failure_of(response.error())});
            return;
        }
        events_.push_back(GotResponse{id, std::move(*response)});
    }

    std::shared_ptr<const Config> config_;
    C codec_;
    std::shared_ptr<std::uint64_t> next_inbound_;
    asio::any_io_executor io_;  // the connection's strand: every exchange's reads and writes
    TaskSet tasks_;
    std::map<OutboundRequestId, typename C::Request> outbound_;  // asked for, stream not open
    std::deque<OutboundRequestId> to_open_;
    std::map<InboundRequestId, Waiting> waiting_;  // for the program's response
    std::size_t inbound_ = 0;                      // reading or waiting or writing
    std::deque<ToBehaviour> events_;
};

}  // namespace p2p::request_response
