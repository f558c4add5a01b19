// PollTimer: how a behaviour with timed work (query deadlines, expiring reservations) gets
// polled again when nothing else happens: one timer at a time on the swarm's strand, whose end
// wakes the swarm.
#pragma once

#include <chrono>

#include "p2p/swarm/behaviour.hpp"
#include "p2p/swarm/waker.hpp"

namespace p2p {

class PollTimer {
  public:
    // From poll(): starts a timer of `after` unless one is running; when it ends, the swarm
    // polls the behaviour again. The running timer's end writes to this object, so its owner
    // must not move meanwhile.
    void schedule(const PollContext& cx, std::chrono::steady_clock::duration after);

  private:
    TaskSet tasks_;
    bool running_ = false;
};

}  // namespace p2p
