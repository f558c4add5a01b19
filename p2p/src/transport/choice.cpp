/*
 * Combines two transports into one that takes an address if either of them does. Listening and
 * dialling both go through pick, which asks the first transport and falls back to the second, so
 * the first wins when both support an address. Both handles must be non-null, as they are
 * dereferenced without a check.
 */
#include "p2p/transport/choice.hpp"

namespace p2p {
namespace {

class ChoiceTransport final : public Transport {
  public:
    ChoiceTransport(TransportHandle first, TransportHandle second)
        : first_(std::move(first)), second_(std::move(second)) {}

    bool supports(const Multiaddr& address) const override {
        return first_->supports(address) || second_->supports(address);
    }

    Result<ListenerPtr> listen(const Multiaddr& address) override {
        return pick(address).listen(address);
    }

    asio::awaitable<Result<Connection>> dial(const Multiaddr& address,
                                             std::optional<PeerId> expected_peer) override {
        // A failed dial is returned as it is; the other transport is not tried.
        co_return co_await pick(address).dial(address, std::move(expected_peer));
    }

    void limit_pending_inbound(std::size_t limit) override {
        // Each transport gets the full value, not a share: a limit of 100 is passed as 100 to
        // both.
        first_->limit_pending_inbound(limit);
        second_->limit_pending_inbound(limit);
    }

  private:
    // The first transport unless it does not take the address; the second then answers
    // (with Errc::unsupported_address when it does not take it either).
    Transport& pick(const Multiaddr& address) const {
        return first_->supports(address) ? *first_ : *second_;
    }

    TransportHandle first_;
    TransportHandle second_;
};

}  // namespace

TransportHandle make_choice_transport(TransportHandle first, TransportHandle second) {
    return std::make_unique<ChoiceTransport>(std::move(first), std::move(second));
}

}  // namespace p2p
