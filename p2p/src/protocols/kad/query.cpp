#include "p2p/protocols/kad/query.hpp"

#include <algorithm>

namespace p2p::kad {

ClosestPeersIter::ClosestPeersIter(const Key& target, const std::vector<PeerId>& known,
                                   Config config)
    : target_(target), config_(config) {
    for (const PeerId& p : known) add(p);
}

void ClosestPeersIter::add(const PeerId& peer) {
    const Distance d = target_.distance(Key::from_peer(peer));
    if (candidates_.contains(d)) return;
    candidates_.emplace(d, Candidate{peer});
    // Bound the candidate list: drop the farthest peers that were never asked.
    while (candidates_.size() > config_.max_candidates) {
        auto it = std::find_if(candidates_.rbegin(), candidates_.rend(), [](const auto& kv) {
            return kv.second.state == State::NotContacted;
        });
        if (it == candidates_.rend()) break;
        candidates_.erase(std::next(it).base());
    }
}

std::size_t ClosestPeersIter::in_flight() const {
    return static_cast<std::size_t>(
        std::count_if(candidates_.begin(), candidates_.end(),
                      [](const auto& kv) { return kv.second.state == State::Waiting; }));
}

ClosestPeersIter::Step ClosestPeersIter::next(Clock::time_point now) {
    if (finished_) return Finished{};
    for (auto& [d, c] : candidates_) {
        if (c.state == State::Waiting && now >= c.deadline) c.state = State::Unresponsive;
    }
    // Successes count towards the end only while no closer peer is still being waited for.
    std::size_t succeeded = 0;
    bool counting = true;
    const std::size_t waiting = in_flight();
    for (auto& [d, c] : candidates_) {
        switch (c.state) {
            case State::Succeeded:
                if (counting && ++succeeded >= config_.num_results) {
                    finished_ = true;
                    return Finished{};
                }
                break;
            case State::NotContacted:
                if (waiting < config_.parallelism) {
                    c.state = State::Waiting;
                    c.deadline = now + config_.peer_timeout;
                    return Send{c.peer};
                }
                return Wait{};
            case State::Waiting:
                counting = false;
                break;
            case State::Unresponsive:
            case State::Failed:
                break;
        }
    }
    const bool unanswered = std::any_of(candidates_.begin(), candidates_.end(), [](const auto& kv) {
        return kv.second.state == State::Waiting;
    });
    if (unanswered) return Wait{};
    finished_ = true;
    return Finished{};
}

void ClosestPeersIter::on_success(const PeerId& peer, const std::vector<PeerId>& closer) {
    if (finished_) return;
    auto it = candidates_.find(target_.distance(Key::from_peer(peer)));
    if (it == candidates_.end()) return;
    if (it->second.state != State::Waiting && it->second.state != State::Unresponsive) return;
    it->second.state = State::Succeeded;
    for (const PeerId& p : closer) add(p);
}

void ClosestPeersIter::on_failure(const PeerId& peer) {
    if (finished_) return;
    auto it = candidates_.find(target_.distance(Key::from_peer(peer)));
    if (it == candidates_.end()) return;
    if (it->second.state == State::Waiting || it->second.state == State::Unresponsive) {
        it->second.state = State::Failed;
    }
}

std::vector<PeerId> ClosestPeersIter::result() const {
    std::vector<PeerId> out;
    for (const auto& [d, c] : candidates_) {
        if (c.state != State::Succeeded) continue;
        out.push_back(c.peer);
        if (out.size() >= config_.num_results) break;
    }
    return out;
}

}  // namespace p2p::kad
