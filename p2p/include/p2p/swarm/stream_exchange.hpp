// exchange_on: how every protocol handler runs a stream exchange (ping, identify, Kademlia,
// relay). The exchange's reads and writes run on the connection's strand (ConnectionInfo::io),
// where the stream's bytes are, so they never queue behind other connections' work on the
// swarm's strand; only its result comes back to the handler's task on the swarm's strand.
//
//     exchange_on(io, stream, limit, exchange)  // `exchange` as a whole within `limit`
//     exchange_on(io, stream, exchange)         // `exchange` bounds its own steps with within()
//
// `exchange(stream)` is a coroutine over the borrowed stream (Stream&) returning Result<T>.
// With a limit, the stream is reset once `limit` passes, which ends whatever is pending on it,
// and the result is Errc::timeout (within(), p2p/core/timeout.hpp: the one deadline of stream
// work). Without one, the exchange must end by itself: every wait in it under within().
//
// The caller's frame keeps the stream, which goes back to it with the result: a NegotiatedStream
// counts in its connection's keep-alive, which lives on the swarm's strand, so it is made,
// handed on and destroyed there. `exchange` lives in the caller's frame as well until the
// exchange has ended, so the coroutine it returns may refer to what it holds.
//
// Not cancellable once started (run_on): a task set that is destroyed meanwhile waits for the
// exchange to end, at the latest at its limit or when the connection goes.
#pragma once

#include <functional>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "p2p/core/run_on.hpp"
#include "p2p/core/stream.hpp"
#include "p2p/core/timeout.hpp"
#include "p2p/swarm/negotiated_stream.hpp"

namespace p2p {

// The stream of an exchange, back with the exchange's result.
template <typename R>
struct Exchanged {
    NegotiatedStreamPtr stream;
    R result;
};

// What `Exchange` returns for a stream: Result<T>.
template <typename Exchange>
using ExchangeResult = typename std::invoke_result_t<Exchange&, Stream&>::value_type;

template <typename Exchange>
asio::awaitable<Exchanged<ExchangeResult<Exchange>>> exchange_on(asio::any_io_executor io,
                                                                 NegotiatedStreamPtr stream,
                                                                 Duration limit,
                                                                 Exchange exchange) {
    Stream& borrowed = *stream;
    auto result =
        co_await run_on(std::move(io), within(borrowed, limit, std::invoke(exchange, borrowed)));
    co_return Exchanged<ExchangeResult<Exchange>>{std::move(stream), std::move(result)};
}

template <typename Exchange>
asio::awaitable<Exchanged<ExchangeResult<Exchange>>> exchange_on(asio::any_io_executor io,
                                                                 NegotiatedStreamPtr stream,
                                                                 Exchange exchange) {
    Stream& borrowed = *stream;
    auto result = co_await run_on(std::move(io), std::invoke(exchange, borrowed));
    co_return Exchanged<ExchangeResult<Exchange>>{std::move(stream), std::move(result)};
}

}  // namespace p2p
