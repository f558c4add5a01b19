#include "varnel/node_driver.hpp"

#include <algorithm>
#include <csignal>
#include <future>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_future.hpp>

#include "p2p/core/multiaddr_ip.hpp"
#include "varnel/utf8.hpp"

namespace varnel::node {

BootstrapList parse_bootstrap_list(std::string_view text) {
    BootstrapList list;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string_view raw = text.substr(start, comma - start);
        start = comma + 1;
        const std::string_view entry =
            utf8::is_valid(raw) ? utf8::trim(raw) : raw;  // a bad sequence fails to parse anyway
        if (entry.empty()) continue;
        auto address = p2p::Multiaddr::parse(entry);
        if (!address) {
            list.rejected.push_back(fmt::format("{}: {}", quoted_text(entry), address.error()));
        } else if (std::ranges::find(list.addresses, *address) == list.addresses.end()) {
            list.addresses.push_back(std::move(*address));
        }
    }
    return list;
}

std::expected<std::vector<p2p::Multiaddr>, std::string> usable_bootstrap_addresses(
    std::string_view text) {
    BootstrapList list = parse_bootstrap_list(text);
    for (const auto& rejected : list.rejected) {
        console::err(fmt::format("[BOOTSTRAP] ✗ Ignoring bootstrap address {}", rejected));
    }
    if (list.addresses.empty()) {
        return std::unexpected(fmt::format("No usable bootstrap address in {}", quoted_text(text)));
    }
    return std::move(list.addresses);
}

p2p::kad::Behaviour make_kademlia(const p2p::PeerId& local) {
    p2p::kad::Config config;
    config.query_timeout = std::chrono::seconds(120);
    return p2p::kad::Behaviour(local, p2p::kad::MemoryStore(local), config);
}

p2p::identify::Behaviour make_identify(const p2p::Keypair& keypair,
                                       std::string_view protocol_version) {
    p2p::identify::Config config(keypair);
    config.protocol_version = std::string(protocol_version);
    return p2p::identify::Behaviour(std::move(config));
}

p2p::ping::Behaviour make_ping() {
    p2p::ping::Config config;
    config.timeout = std::chrono::seconds(10);
    config.interval = std::chrono::seconds(25);
    return p2p::ping::Behaviour(config);
}

void learn_identified_addresses(p2p::kad::Behaviour& kademlia,
                                const p2p::identify::Received& received) {
    // Only peers that offer Kademlia are servers; clients never enter a routing table, and a
    // peer that stopped offering it leaves.
    const auto& listed = received.info.listen_addrs;
    auto addresses = p2p::reachable_from_other_hosts(listed);
    if (addresses.size() > max_identified_addresses) addresses.resize(max_identified_addresses);
    kademlia.add_identified_peer(received.peer, received.info.protocols, addresses);
}

std::chrono::seconds bootstrap_retry_delay(unsigned failures) {
    constexpr unsigned cap = 30;
    const unsigned delay = failures >= 5 ? cap : std::min(cap, 1u << failures);
    return std::chrono::seconds(delay);
}

// Not a coroutine: the waiter is registered when result() is called, not when it is awaited.
asio::awaitable<p2p::kad::OutboundQueryProgressed> KadQueries::result(p2p::kad::QueryId id) {
    auto [sender, receiver] = make_reply_channel<p2p::kad::OutboundQueryProgressed>();
    waiting_.insert_or_assign(id, std::move(sender));
    return wait(std::move(receiver), id);
}

asio::awaitable<p2p::kad::OutboundQueryProgressed> KadQueries::wait(
    ReplyReceiver<p2p::kad::OutboundQueryProgressed> receiver, p2p::kad::QueryId id) {
    auto progress = co_await receiver.receive(asio::use_awaitable);
    if (!progress) {
        // The sender went away unanswered: only when the tracker itself is destroyed.
        p2p::kad::OutboundQueryProgressed lost;
        lost.id = id;
        lost.result.error = p2p::kad::QueryError::Timeout;
        co_return lost;
    }
    co_return std::move(*progress);
}

bool KadQueries::on_event(const p2p::kad::Event& event) {
    const auto* progress = std::get_if<p2p::kad::OutboundQueryProgressed>(&event);
    if (!progress || !progress->last) return false;
    auto node = waiting_.extract(progress->id);
    if (!node) return false;
    std::move(node.mapped()).send(*progress);
    return true;
}

WorkerPool::WorkerPool(unsigned threads, std::size_t capacity)
    : pool_(threads == 0 ? 1 : threads), capacity_(capacity == 0 ? 1 : capacity) {}

WorkerPool::~WorkerPool() {
    pool_.stop();
    pool_.join();
}

std::expected<std::optional<Stopped>, std::string> run_until_stopped(
    asio::any_io_executor strand,
    std::function<asio::awaitable<std::expected<void, std::string>>()> main) {
    using namespace asio::experimental::awaitable_operators;
    using Result = std::expected<std::optional<Stopped>, std::string>;

    // The handlers are in place before `main` starts, so a signal that comes while the node is
    // starting stops it cleanly too (asio keeps a signal that arrives before the wait).
    asio::signal_set signals(strand, SIGINT, SIGTERM);
    auto wait_for_signal = [&signals]() -> asio::awaitable<int> {
        co_return co_await signals.async_wait(asio::use_awaitable);
    };
    auto run = [&]() -> asio::awaitable<Result> {
        auto outcome = co_await (main() || wait_for_signal());
        if (outcome.index() == 1) co_return Result(Stopped{std::get<1>(outcome)});
        auto& finished = std::get<0>(outcome);
        if (!finished) co_return std::unexpected(std::move(finished.error()));
        co_return Result(std::nullopt);
    };
    return asio::co_spawn(strand, run(), asio::use_future).get();
}

}  // namespace varnel::node
