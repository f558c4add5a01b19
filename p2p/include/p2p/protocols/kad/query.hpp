// The iterative lookup of the peers closest to a key: no I/O and no clock inside. The caller
// asks next() what to do, sends the requests it names, and reports each answer with
// on_success() or each failure with on_failure().
//
// At most `parallelism` requests are in flight; a request that takes longer than `peer_timeout`
// stops counting against that limit (its late answer is still taken). The lookup ends when the
// `num_results` closest peers seen so far have all answered, or when nobody is left to ask.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <variant>
#include <vector>

#include "p2p/core/peer_id.hpp"
#include "p2p/protocols/kad/key.hpp"

namespace p2p::kad {

class ClosestPeersIter {
  public:
    using Clock = std::chrono::steady_clock;

    struct Config {
        std::size_t parallelism = 3;   // alpha, default 3
        std::size_t num_results = 20;  // k, default 20
        Clock::duration peer_timeout = std::chrono::seconds(10);
        std::size_t max_candidates = 200;  // the farthest not-yet-asked peers beyond are dropped
    };

    struct Send {
        PeerId peer;
    };               // send the lookup's request to this peer now
    struct Wait {};  // wait for answers (or the next time-out)
    struct Finished {};
    using Step = std::variant<Send, Wait, Finished>;

    ClosestPeersIter(const Key& target, const std::vector<PeerId>& known, Config config);

    // What to do now. Call it repeatedly until it returns Wait or Finished.
    Step next(Clock::time_point now);
    // `peer` answered and named these peers as closer; unknown or finished peers are ignored.
    void on_success(const PeerId& peer, const std::vector<PeerId>& closer);
    void on_failure(const PeerId& peer);
    // Ends the lookup early (for example when a value was found).
    void finish() { finished_ = true; }

    bool is_finished() const { return finished_; }
    // The closest peers that answered, closest first, at most num_results.
    std::vector<PeerId> result() const;
    const Key& target() const { return target_; }

  private:
    enum class State { NotContacted, Waiting, Unresponsive, Succeeded, Failed };
    struct Candidate {
        PeerId peer;
        State state = State::NotContacted;
        Clock::time_point deadline{};
    };

    void add(const PeerId& peer);
    std::size_t in_flight() const;

    Key target_;
    Config config_;
    std::map<Distance, Candidate> candidates_;
    bool finished_ = false;
};

}  // namespace p2p::kad
