/*
 * Binds a group's sockets and merges their listener events into one queue. bind() lets socket 0
 * settle the port, has the others join it, fills the member list and then starts the endpoints.
 * The group holds its members weakly, so a lookup can find one gone. The queue hands an event
 * straight to a waiting next() and otherwise stores it until asked.
 */
#include "transport/quic/endpoint_group.hpp"

#include <algorithm>

#include "transport/quic/endpoint.hpp"

namespace p2p::quic {

// ---- listener events ----

void ListenerEvents::push(ListenerEvent event) {
    std::lock_guard lock(mutex_);
    // next() waits only when it found the queue empty, so handing the event over directly cannot
    // overtake a stored one.
    if (waiter_.pending())
        waiter_.complete(std::move(event));
    else
        events_.push_back(std::move(event));
}

std::size_t ListenerEvents::size() const {
    std::lock_guard lock(mutex_);
    return events_.size();
}

void ListenerEvents::next(Completion<ListenerEvent> done) {
    std::lock_guard lock(mutex_);
    // Stored events go before the closed check. close() empties the queue under the same lock, so
    // a later next() falls through to ListenerClosed.
    if (!events_.empty()) {
        ListenerEvent event = std::move(events_.front());
        events_.pop_front();
        return done(std::move(event));
    }
    if (closed_) return done(ListenerClosed{});
    waiter_.wait(std::move(done));
}

std::deque<ListenerEvent> ListenerEvents::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    waiter_.complete(ListenerClosed{});
    return std::exchange(events_, {});
}

// ---- the group ----

Result<std::shared_ptr<EndpointGroup>> EndpointGroup::bind(const EventLoops& loops,
                                                           const asio::ip::udp::endpoint& local,
                                                           std::size_t sockets,
                                                           std::shared_ptr<const TlsContext> tls,
                                                           const Config& config) {
    // A request for 0 sockets becomes 1, and one for 100 becomes 64.
    sockets = std::clamp<std::size_t>(sockets, 1, max_sockets);
    auto group = std::make_shared<EndpointGroup>();
    std::vector<std::shared_ptr<Endpoint>> members;
    for (std::size_t i = 0; i < sockets; ++i) {
        const auto sharing = sockets == 1 ? Endpoint::PortSharing::alone
                             : i == 0     ? Endpoint::PortSharing::opens
                                          : Endpoint::PortSharing::joins;
        // Those bound so far never started: they close as `members` goes.
        auto endpoint = Endpoint::bind(loops[i], i == 0 ? local : group->local_, tls, config, group,
                                       i, sharing);
        if (!endpoint) return fail(endpoint.error());
        // With port 0 in `local`, this holds the port the system picked, and sockets 1 and up bind
        // to it instead of each getting its own.
        if (i == 0) group->local_ = (*endpoint)->local();
        members.push_back(std::move(*endpoint));
    }
    // Without it, the hash still spreads the datagrams and the members hand over those of
    // others' connections.
    if (members.size() > 1) members.back()->steer_group(members.size());
    group->members_.assign(members.begin(), members.end());
    for (auto& endpoint : members) endpoint->start();
    return group;
}

std::shared_ptr<Endpoint> EndpointGroup::member(std::size_t index) const {
    return index < members_.size() ? members_[index].lock() : nullptr;
}

std::vector<std::shared_ptr<Endpoint>> EndpointGroup::members() const {
    std::vector<std::shared_ptr<Endpoint>> out;
    for (const auto& weak : members_)
        if (auto endpoint = weak.lock()) out.push_back(std::move(endpoint));
    return out;
}

std::shared_ptr<Endpoint> EndpointGroup::next_dialer() {
    // The counter orders no other data, so relaxed is enough. With 4 members and a ticket of 6,
    // the loop tries members 2, 3, 0 and 1, skipping those gone or not dialable. With no members
    // it does not run, so the modulo never divides by zero.
    const std::size_t first = next_dialer_.fetch_add(1, std::memory_order_relaxed);
    for (std::size_t i = 0; i < members_.size(); ++i) {
        auto endpoint = member((first + i) % members_.size());
        if (endpoint && endpoint->dialable()) return endpoint;
    }
    return nullptr;
}

}  // namespace p2p::quic
