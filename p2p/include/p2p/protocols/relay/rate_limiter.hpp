// A token bucket per key (a peer or an IP address): at most `limit` grants in a burst, one more
// every interval / limit. No clock inside: callers pass the current time.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>

namespace p2p::relay {

using Clock = std::chrono::steady_clock;

struct RateLimit {
    std::uint32_t limit = 0;
    Clock::duration interval{};
};

template <typename K>
class RateLimiter {
  public:
    // `max_keys` bounds the memory: when that many keys hold spent buckets, new keys are refused.
    explicit RateLimiter(RateLimit limit, std::size_t max_keys = 16384)
        : limit_(limit), max_keys_(max_keys) {}

    // Takes one token for `key`; false when its bucket is empty.
    bool try_acquire(const K& key, Clock::time_point now) {
        if (limit_.limit == 0) return true;
        auto it = buckets_.find(key);
        if (it == buckets_.end()) {
            if (buckets_.size() >= max_keys_) prune(now);
            if (buckets_.size() >= max_keys_) return false;
            it = buckets_.emplace(key, Bucket{limit_.limit, now}).first;
        }
        refill(it->second, now);
        if (it->second.tokens == 0) return false;
        --it->second.tokens;
        return true;
    }

    // Forgets the keys whose buckets have refilled completely.
    void prune(Clock::time_point now) {
        for (auto it = buckets_.begin(); it != buckets_.end();) {
            refill(it->second, now);
            it = it->second.tokens >= limit_.limit ? buckets_.erase(it) : std::next(it);
        }
    }

    std::size_t tracked_keys() const { return buckets_.size(); }

  private:
    struct Bucket {
        std::uint32_t tokens;
        Clock::time_point refilled;  // when the last token was added (or the bucket was made)
    };

    void refill(Bucket& b, Clock::time_point now) const {
        const auto period = limit_.interval / limit_.limit;
        if (period <= Clock::duration::zero()) {
            b.tokens = limit_.limit;
            return;
        }
        if (now <= b.refilled) return;
        const auto steps = (now - b.refilled) / period;
        if (steps <= 0) return;
        const auto room = static_cast<std::int64_t>(limit_.limit - b.tokens);
        b.tokens = static_cast<std::uint32_t>(b.tokens + std::min<std::int64_t>(room, steps));
        b.refilled += period * steps;
    }

    RateLimit limit_;
    std::size_t max_keys_;
    std::map<K, Bucket> buckets_;
};

}  // namespace p2p::relay
