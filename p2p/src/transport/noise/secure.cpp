/*
 * Alternates between sending what the handshake asks for and feeding it the next framed message
 * until it is done, then switches the same stream to encrypted transport and hands it over with
 * the verified identity.
 */
#include "transport/noise/secure.hpp"

namespace p2p::noise {

asio::awaitable<Result<Secured>> secure(StreamPtr inner, std::shared_ptr<const Config> config,
                                        Role role, std::optional<PeerId> expected_remote,
                                        std::vector<asio::any_io_executor> workers) {
    auto stream = std::make_unique<SecureStream>(std::move(inner), std::move(workers));
    auto handshake = Handshake::create(std::move(config), role, std::move(expected_remote));
    if (!handshake) co_return fail(handshake.error());
    auto step = handshake->start();
    for (;;) {
        if (!step) {
            // A handshake failure, such as a bad signature, resets the stream.
            stream->reset();
            co_return fail(step.error());
        }
        if (step->send) {
            auto sent = co_await stream->write_message(*step->send);
            if (!sent) co_return fail(sent.error());
        }
        // Tested after the send, because the initiator's last step carries both message 3 and
        // done.
        if (step->done) break;
        auto message = co_await stream->read_message();
        if (!message) co_return fail(message.error());
        step = handshake->receive(*message);
    }
    Outcome outcome = handshake->outcome();
    stream->start_transport(std::move(outcome.keys));
    co_return Secured{std::move(outcome.remote_peer), std::move(outcome.remote_key),
                      std::move(stream)};
}

}  // namespace p2p::noise
