/*
 * Connects peers within one process through a table of listeners keyed by port. listen registers a
 * ListenerShared in the Hub; dial finds it by port, builds a ConnectionShared and sends it as an
 * Offer through the listener's channel, and next() takes the offer and wraps the same state for
 * the accepting side. The dialler gets muxer side 0 and the listener side 1. The Hub holds weak
 * pointers only, so a listener's state lives as long as its MemoryListener or a dial in progress
 * holds it.
 */
#include "p2p/transport/memory/memory_transport.hpp"

#include <map>
#include <mutex>

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "connection.hpp"

namespace p2p {
namespace memory {
namespace {

// A connection offered to a listener by a dialler.
struct Offer {
    std::shared_ptr<ConnectionShared> connection;
    PeerId dialer;
    Multiaddr dialer_address;
};

using OfferChannel =
    asio::experimental::concurrent_channel<void(std::error_code, std::shared_ptr<Offer>)>;

// Shared by the MemoryListener, which receives from `offers`, and the dials that send to it. Its
// capacity bounds the connections waiting to be taken.
struct ListenerShared {
    ListenerShared(asio::any_io_executor e, PeerId p, Multiaddr a, std::size_t capacity)
        : peer(std::move(p)), address(std::move(a)), offers(e, capacity) {}
    PeerId peer;
    Multiaddr address;
    OfferChannel offers;
};

// The process-wide table of memory listeners by port.
class Hub {
  public:
    static Hub& instance() {
        static Hub hub;
        return hub;
    }

    // Registers under `port`, or a free port when it is 0; nothing if the port is taken.
    std::optional<std::uint64_t> bind(
        std::uint64_t port, std::shared_ptr<ListenerShared>& out,
        const std::function<std::shared_ptr<ListenerShared>(std::uint64_t)>& make) {
        // Held while `make` runs, so that checking the port and registering it are one step.
        // `make` must therefore not call back into the Hub: mutex_ is not recursive.
        std::lock_guard lock(mutex_);
        if (port == 0) {
            while (live(next_port_)) ++next_port_;
            // Skips ports that are in use, then steps past the chosen one. With next_port_ at 1
            // and listeners on 1 and 2, the loop stops at 3, port 3 is bound and the next search
            // starts at 4.
            port = next_port_++;
        } else if (live(port)) {
            return std::nullopt;
        }
        out = make(port);
        // `out` keeps the owning reference; the table entry made from it is weak and would expire
        // at once without it. An expired entry for the same port is overwritten here.
        listeners_[port] = out;
        return port;
    }

    void unbind(std::uint64_t port, const ListenerShared* owner) {
        std::lock_guard lock(mutex_);
        auto it = listeners_.find(port);
        // Erases the entry only if it still belongs to the caller. A listener closed explicitly is
        // closed again by its destructor, and by then another listener may have bound the same
        // port.
        if (it != listeners_.end() && it->second.lock().get() == owner) listeners_.erase(it);
    }

    std::shared_ptr<ListenerShared> find(std::uint64_t port) {
        std::lock_guard lock(mutex_);
        auto it = listeners_.find(port);
        // A listener that has gone but is still in the table locks to null, the same answer as for
        // an unknown port.
        return it == listeners_.end() ? nullptr : it->second.lock();
    }

    std::uint64_t ephemeral_port() {
        std::lock_guard lock(mutex_);
        // Gives each dial a distinct local address; nothing is registered under the number.
        return next_ephemeral_++;
    }

  private:
    bool live(std::uint64_t port) const {
        // The caller must hold mutex_. An expired entry counts as free, so a port can be bound
        // again without its old entry having been erased.
        auto it = listeners_.find(port);
        return it != listeners_.end() && !it->second.expired();
    }

    std::mutex mutex_;
    std::map<std::uint64_t, std::weak_ptr<ListenerShared>> listeners_;
    std::uint64_t next_port_ = 1;
    std::uint64_t next_ephemeral_ = std::uint64_t{1} << 48;  // never a listening port
};

// The port of /memory/N[/p2p/X]; nothing for other addresses.
std::optional<std::uint64_t> port_of(const Multiaddr& address) {
    const auto& c = address.components();
    if (c.empty() || c.size() > 2 || c[0].protocol != Protocol::Memory || c[0].value.size() != 8)
        return std::nullopt;
    if (c.size() == 2 && c[1].protocol != Protocol::P2p) return std::nullopt;
    std::uint64_t port = 0;
    // The value is big-endian: bytes ending in 01 02, with zeros before them, give 0x0102, which
    // is port 258.
    for (std::uint8_t b : c[0].value) port = (port << 8) | b;
    return port;
}

class MemoryListener final : public Listener {
  public:
    MemoryListener(std::shared_ptr<ListenerShared> shared, std::uint64_t port, MemoryConfig config)
        : shared_(std::move(shared)), port_(port), config_(config) {}
    ~MemoryListener() override { close(); }

    asio::awaitable<ListenerEvent> next() override {
        // The first call reports the bound address without waiting, before any connection is
        // handed out. After listening on port 0, this is how the caller learns the real port.
        if (!announced_) {
            announced_ = true;
            co_return ListenerNewAddress{shared_->address};
        }
        if (closed_) co_return ListenerClosed{};
        std::error_code ec;
        auto offer =
            co_await shared_->offers.async_receive(asio::redirect_error(asio::use_awaitable, ec));
        if (ec || !offer) {
            // Makes the end permanent: later calls answer ListenerClosed without going back to the
            // channel.
            closed_ = true;
            co_return ListenerClosed{};
        }
        // Built as a named value first: g++ 12 destroys braced temporaries in co_return twice.
        ListenerEvent incoming = ListenerIncoming{
            Connection{std::move(offer->dialer),
                       std::make_unique<MemoryMuxer>(std::move(offer->connection), 1),
                       shared_->address, std::move(offer->dialer_address)}};
        co_return incoming;
    }

    void close() override {
        // Unbinding comes first so that new dials no longer find the listener. Cancelling then
        // fails the dials waiting for room and a waiting next(), and closing fails sends that
        // start later. A second call changes nothing.
        Hub::instance().unbind(port_, shared_.get());
        shared_->offers.cancel();
        shared_->offers.close();
    }

  private:
    std::shared_ptr<ListenerShared> shared_;
    std::uint64_t port_;
    MemoryConfig config_;
    bool announced_ = false;
    bool closed_ = false;
};

class MemoryTransport final : public Transport {
  public:
    MemoryTransport(PeerId local, asio::any_io_executor executor, MemoryConfig config)
        : local_(std::move(local)), executor_(std::move(executor)), config_(config) {}

    bool supports(const Multiaddr& address) const override { return port_of(address).has_value(); }

    Result<ListenerPtr> listen(const Multiaddr& address) override {
        auto port = port_of(address);
        if (!port) return fail(Errc::unsupported_address);
        std::shared_ptr<ListenerShared> shared;
        // The shared state is built in the callback because its address contains the port, which
        // is settled only inside bind when 0 was asked for.
        auto bound = Hub::instance().bind(*port, shared, [&](std::uint64_t p) {
            return std::make_shared<ListenerShared>(executor_, local_, memory_address(p),
                                                    config_.max_pending_connections);
        });
        if (!bound) return fail(std::make_error_code(std::errc::address_in_use));
        return std::make_unique<MemoryListener>(std::move(shared), *bound, config_);
    }

    asio::awaitable<Result<Connection>> dial(const Multiaddr& address,
                                             std::optional<PeerId> expected_peer) override {
        auto port = port_of(address);
        if (!port) co_return fail(Errc::unsupported_address);
        // This reference keeps the listener's state, and with it the channel, alive while the dial
        // waits below, even if the MemoryListener is destroyed meanwhile.
        auto listener = Hub::instance().find(*port);
        if (!listener) co_return fail(std::make_error_code(std::errc::connection_refused));
        // Checked before anything is offered, so the listener never sees a dial that was meant for
        // another peer.
        if (expected_peer && *expected_peer != listener->peer)
            co_return fail(Errc::peer_id_mismatch);
        // Both ends run on the dialler's executor and configuration, so its stream limit, window
        // and chunk size apply to the listener's side too.
        auto connection = std::make_shared<ConnectionShared>(executor_, config_);
        const Multiaddr local = memory_address(Hub::instance().ephemeral_port());
        // Waits while the listener has max_pending_connections connections not yet taken.
        auto offer = std::make_shared<Offer>(Offer{connection, local_, local});
        std::error_code ec;
        co_await listener->offers.async_send(std::error_code{}, std::move(offer),
                                             asio::redirect_error(asio::use_awaitable, ec));
        // The send succeeds once the offer is in the channel, so a dial can complete before next()
        // takes the connection. A listener that closes during the wait looks the same to the
        // caller as one that was never there.
        if (ec) co_return fail(std::make_error_code(std::errc::connection_refused));
        Result<Connection> established =
            Connection{listener->peer, std::make_unique<MemoryMuxer>(connection, 0), local,
                       address.without_peer_id()};
        co_return established;
    }

  private:
    PeerId local_;
    asio::any_io_executor executor_;
    MemoryConfig config_;
};

}  // namespace
}  // namespace memory

Multiaddr memory_address(std::uint64_t port) {
    Bytes value(8);
    // Fills the value from the last byte backwards, taking the lowest 8 bits each time, which is
    // the order port_of reads: 258 becomes six zero bytes, then 01 02.
    for (int i = 7; i >= 0; --i, port >>= 8) value[static_cast<std::size_t>(i)] = port & 0xff;
    return Multiaddr().with(Protocol::Memory, std::move(value));
}

TransportHandle make_memory_transport(PeerId local, asio::any_io_executor executor,
                                      MemoryConfig config) {
    return std::make_unique<memory::MemoryTransport>(std::move(local), std::move(executor), config);
}

}  // namespace p2p
