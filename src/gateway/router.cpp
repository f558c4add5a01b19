/*
 * Matches queued inference requests with the shard nodes announced in the registry and carries
 * each one to a reply. submit() queues a request and wakes run(), whose loop calls schedule() and
 * dispatch(); these start serve() for one node or serve_fragments() for several, and both end in
 * answer() or put the request back with requeue(). tracking_ and snapshot_ are guarded by mutex_,
 * whereas known_, busy_ and cooling_ have no lock and need all code that touches them to run one
 * at a time on the swarm's executor. The coroutines and posted handlers use the router itself, so
 * it must outlive them.
 */
#include "router.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "varnel/ai_inference_handler.hpp"
#include "varnel/console.hpp"
#include "varnel/llama_fragment_processor.hpp"
#include "varnel/message.hpp"
#include "varnel/unix_time.hpp"
#include "varnel/utf8.hpp"

namespace varnel::gateway {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Whole seconds, cut off and not rounded: 2.9 s gives 2.
std::uint64_t seconds_between(Clock::time_point from, Clock::time_point to) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

// The strategy's answer to "may this request go to one node although the pipeline is not
// complete, after waiting `waited`?" and "how long to wait at most".
struct StrategyRule {
    bool fallback_allowed;
    // The time a request may stay queued before the fallback starts or, where none is allowed,
    // before it fails.
    std::chrono::seconds wait;
};

// SingleNodeFallback does not wait at all. A strategy not named here allows the fallback after the
// configured default wait.
StrategyRule rule_of(const PipelineStrategy& strategy, std::chrono::seconds default_wait) {
    if (const auto* s = std::get_if<strategy::WaitAndRetry>(&strategy)) {
        return {false, std::chrono::seconds(s->timeout_secs)};
    }
    if (std::holds_alternative<strategy::SingleNodeFallback>(strategy)) return {true, 0s};
    if (const auto* s = std::get_if<strategy::Adaptive>(&strategy)) {
        return {true, std::chrono::seconds(s->wait_timeout_secs)};
    }
    return {true, default_wait};
}

}  // namespace

Router::Router(Swarm& swarm, PipelineCoordinator coordinator, GatewayMetrics& metrics,
               RouterConfig config)
    : swarm_(swarm),
      coordinator_(std::move(coordinator)),
      metrics_(metrics),
      config_(config),
      wake_(swarm.executor()) {}

// Returns nullopt when the queue already holds max_queued requests. Requests out at a node have
// left the queue and do not count. The arrival time taken here is the base of all later waits and
// timeouts.
std::optional<ReplyReceiver<InferenceReply>> Router::submit(InferenceRequest request,
                                                            std::string model) {
    const bool full = coordinator_.request_queue().lock(
        [&](const std::deque<QueuedRequest>& queue) { return queue.size() >= config_.max_queued; });
    if (full) return std::nullopt;
    {
        // The entry has to exist before the request is queued: schedule() may run at once and
        // drops a request that has no tracking, without a reply.
        std::lock_guard lock(mutex_);
        tracking_[request.request_id] = Tracking{std::move(model), {}, Clock::now()};
    }
    auto receiver = coordinator_.enqueue(std::move(request));
    // Timers are not safe to use from several threads, so the cancel is posted to the executor
    // instead of being called here.
    asio::post(swarm_.executor(), [this] { wake_.cancel(); });
    return receiver;
}

// Replaces the registry as a whole and rebuilds the node list from it. Unlike submit() it touches
// known_ and the timer directly, so it has to be called on the swarm's executor.
void Router::update_registry(KademliaShardDiscovery registry) {
    coordinator_.discovery().write(
        [&](KademliaShardDiscovery& held) { held = std::move(registry); });
    refresh_nodes();
    wake_.cancel();
}

// requests_ is also what exchange() awaits its replies on, so a reply reaches its waiting
// coroutine only if the swarm's events are passed in here.
bool Router::on_json_event(JsonEvent& event) {
    return requests_.on_event(event);
}

asio::awaitable<void> Router::run() {
    for (;;) {
        schedule();
        publish_snapshot();
        // A cancelled wait starts the next pass at once. The 250 ms tick is still needed because
        // timeouts, strategy waits and cooldowns run out without any event, and because a cancel
        // that finds no pending wait has no effect.
        wake_.expires_after(250ms);
        // A cancel ends the wait with an error code. That is the normal wake-up, so it is caught
        // here and not thrown.
        std::error_code ignored;
        co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
}

// The nodes with fresh announcements, one entry per peer; the idle ones wait in the node queue.
void Router::refresh_nodes() {
    // Built anew each time, so peers that left the registry or went stale drop out.
    known_.clear();
    coordinator_.discovery().read([&](const KademliaShardDiscovery& registry) {
        for (const auto& [shard, replicas] : registry.shards()) {
            for (const auto& announcement : replicas) {
                if (!announcement.is_fresh(registry.stale_timeout_secs())) continue;
                // A peer that announces several shards keeps only the announcement visited last.
                known_.insert_or_assign(announcement.peer_id, Node{announcement});
            }
        }
    });
    const auto now = unix_seconds(std::chrono::system_clock::now());
    coordinator_.node_queue().lock([&](std::vector<QueuedNode>& idle) {
        // Only the idle queue is pruned. busy_ is left alone, since a request may still be running
        // on a node whose announcement has gone.
        std::erase_if(idle, [&](const QueuedNode& n) { return !known_.contains(n.peer_id); });
        for (const auto& [peer, node] : known_) {
            const bool queued =
                std::ranges::any_of(idle, [&](const QueuedNode& n) { return n.peer_id == peer; });
            // Busy peers stay out until release() returns them; otherwise a node at work would be
            // listed as idle.
            if (!queued && !busy_.contains(peer))
                idle.push_back({peer, node.announcement.shard_id, now});
        }
    });
    // Coordinator state: what the registry allows now.
    coordinator_.discovery().read([&](const KademliaShardDiscovery& registry) {
        // No known node outranks missing shards, and Ready remains only if neither applies. A
        // FallbackMode set by dispatch() is overwritten here.
        CoordinatorState state = coordinator_state::Ready{};
        if (known_.empty()) {
            state = coordinator_state::Unavailable{"No shard node announced"};
        } else if (!registry.is_pipeline_complete()) {
            state = coordinator_state::WaitingForShards{registry.get_missing_shards()};
        }
        coordinator_.state().write([&](CoordinatorState& held) { held = std::move(state); });
    });
}

// One pass over all waiting requests, oldest first. A request that cannot go yet does not hold up
// those behind it, which may want another model.
void Router::schedule() {
    const auto now = Clock::now();
    std::erase_if(cooling_, [&](const auto& entry) { return entry.second <= now; });
    // The queue is emptied in one step so that its lock is not held while dispatch() works;
    // submit() can add requests in the meantime.
    std::deque<QueuedRequest> pending = coordinator_.request_queue().lock(
        [](std::deque<QueuedRequest>& queue) { return std::exchange(queue, {}); });
    std::deque<QueuedRequest> waiting;
    for (auto& queued : pending) {
        std::optional<Tracking> tracking;
        {
            std::lock_guard lock(mutex_);
            // Copied, so that mutex_ is free during dispatch(), which may call answer(), and that
            // takes mutex_ itself.
            if (auto it = tracking_.find(queued.request.request_id); it != tracking_.end())
                tracking = it->second;
        }
        if (!tracking) continue;  // cannot happen: every submitted request is tracked
        if (!dispatch(queued, *tracking, now)) waiting.push_back(std::move(queued));
    }
    // Requests that wait keep their place ahead of those queued meanwhile.
    coordinator_.request_queue().lock([&](std::deque<QueuedRequest>& queue) {
        // Walked backwards because each push goes to the front. With A and C still waiting and D
        // newly queued, C and then A are pushed, giving A, C, D.
        for (auto it = waiting.rbegin(); it != waiting.rend(); ++it)
            queue.push_front(std::move(*it));
    });
}

// True means the request is finished here: it was answered or moved into a coroutine, and the
// caller must not use it again. False leaves it untouched for a later pass.
bool Router::dispatch(QueuedRequest& queued, Tracking& tracking, Clock::time_point now) {
    const InferenceRequest& request = queued.request;
    const auto waited = now - tracking.arrived;
    // Counted from submit() and not restarted by a retry, so failovers share one time limit. The
    // test applies only while the request is queued; it does not interrupt a node at work.
    if (waited >= config_.request_timeout) {
        answer(queued, std::unexpected(PipelineError::internal(
                           fmt::format("no answer within {} s", config_.request_timeout.count()))));
        return true;
    }
    std::vector<const ShardAnnouncement*> serving;  // the model's nodes, not set aside
    bool any_busy = false;
    for (const auto& [peer, node] : known_) {
        // tried holds the peers that answered this request with an error; they are not asked
        // again.
        if (node.announcement.model_name != tracking.model || tracking.tried.contains(peer))
            continue;
        if (busy_.contains(peer)) {
            // A busy node promises a turn later, while a cooling one does not count as busy. If
            // only cooling nodes are left, the shorter wait below applies.
            any_busy = true;
        } else if (!cooling_.contains(peer)) {
            serving.push_back(&node.announcement);
        }
    }
    const StrategyRule rule = rule_of(coordinator_.strategy(), config_.wait);
    if (serving.empty()) {
        if (any_busy) return false;  // its turn comes when a node is free
        // The shorter of the two waits decides. With a strategy wait of 30 s and a configured wait
        // of 10 s the request fails after 10 s; with SingleNodeFallback it fails at once.
        if (waited < rule.wait && waited < config_.wait) return false;
        answer(queued, std::unexpected(PipelineError::no_fallback(
                           fmt::format("no node serves model {}", quoted_text(tracking.model)))));
        return true;
    }
    // All three facts come from one read, so they describe the same registry. The entry node's id
    // is copied because the pointer belongs to the registry and must not be used after the read
    // ends.
    const auto [complete, entry, missing] =
        coordinator_.discovery().read([&](const KademliaShardDiscovery& r) {
            const ShardAnnouncement* e = r.entry_node();
            return std::tuple{r.is_pipeline_complete(), e ? e->peer_id : std::string(),
                              r.get_missing_shards()};
        });
    bool fallback = false;
    if (!complete) {
        // Without a fallback the request waits out its time and then fails with the list of
        // missing shards.
        if (!rule.fallback_allowed) {
            if (waited < rule.wait) return false;
            answer(queued, std::unexpected(PipelineError::timeout(
                               seconds_between(tracking.arrived, now), missing)));
            return true;
        }
        if (waited < rule.wait) return false;
        fallback = true;
    }
    // The order of choice: the entry node of a complete pipeline first, then by score; while the
    // pipeline is incomplete, the capable node the fallback picks first.
    const auto score = [&](const ShardAnnouncement* a) {
        return coordinator_.discovery().read([&](const KademliaShardDiscovery& r) {
            return r.calculate_priority_score(*a, OptimizationPriority::Balanced);
        });
    };
    // The stable sort keeps nodes of equal score in the order in which known_ listed them.
    std::ranges::stable_sort(serving, [&](auto* a, auto* b) { return score(a) > score(b); });
    if (fallback) {
        // May find no capable node; the best score then stays in front.
        const ShardAnnouncement* chosen = coordinator_.fallback().write(
            [&](SingleNodeFallback& f) { return f.find_capable_node(serving, 0); });
        if (chosen) {
            auto it = std::ranges::find(serving, chosen);
            // Moves the chosen node to the front and keeps the others in order: A, B, C, D with C
            // chosen becomes C, A, B, D. The pointer has to come from serving, because the range
            // ends one past it.
            std::rotate(serving.begin(), it, it + 1);
        }
    } else if (auto it =
                   std::ranges::find_if(serving, [&](auto* a) { return a->peer_id == entry; });
               it != serving.end()) {
        std::rotate(serving.begin(), it, it + 1);
    }

    // Rounds up: a prompt of 2500 bytes with fragment_bytes 1000 wants (2500 + 999) / 1000 = 3
    // fragments. A size of 0 turns splitting off.
    const std::size_t wanted =
        config_.fragment_bytes == 0
            ? 1
            : (request.prompt.size() + config_.fragment_bytes - 1) / config_.fragment_bytes;
    // No more parts than free nodes, so 3 wanted fragments with 2 nodes become 2. An empty prompt
    // gives 0 here, which is why the loop below takes at least one node.
    const std::size_t parts = std::min({wanted, serving.size(), config_.max_fragments});
    // The nodes are marked busy before any coroutine starts, so the next request of the same pass
    // cannot pick them as well.
    coordinator_.node_queue().lock([&](std::vector<QueuedNode>& idle) {
        for (std::size_t i = 0; i < std::max<std::size_t>(parts, 1); ++i) {
            std::erase_if(idle,
                          [&](const QueuedNode& n) { return n.peer_id == serving[i]->peer_id; });
            busy_.insert(serving[i]->peer_id);
        }
    });
    // A request that has already been retried is sent whole, which keeps a failed split from being
    // repeated.
    if (parts >= 2 && request.retry_count == 0) {
        // Copies, because serving points into known_, which refresh_nodes() may clear while the
        // coroutine is suspended.
        std::vector<ShardAnnouncement> nodes;
        for (std::size_t i = 0; i < parts; ++i) nodes.push_back(*serving[i]);
        metrics_.fragmented();
        asio::co_spawn(swarm_.executor(), serve_fragments(std::move(queued), std::move(nodes)),
                       asio::detached);
    } else {
        if (fallback) {
            metrics_.fallback();
            coordinator_.state().write([&](CoordinatorState& s) {
                s = coordinator_state::FallbackMode{serving[0]->peer_id};
            });
        }
        asio::co_spawn(swarm_.executor(), serve(std::move(queued), *serving[0], fallback),
                       asio::detached);
    }
    return true;
}

// The node is told the full request_timeout as its own limit, not what is left of it after
// queueing.
Command Router::inference_command(const InferenceRequest& request, const std::string& model,
                                  const std::string& to) const {
    return make_ai_inference_command(
        swarm_.local_peer_id().to_base58(), to,
        AiInferenceParams{
            .model_name = model,
            .prompt = request.prompt,
            .max_tokens = request.max_tokens,
            .temperature = request.temperature,
            .top_p = request.top_p,
            .timeout_seconds = static_cast<std::uint32_t>(config_.request_timeout.count())});
}

// An error here means that no readable response came back; a response that reports a failure is
// still returned as a value. Both arguments are references, so the caller has to keep them alive
// until the co_await has finished.
asio::awaitable<std::expected<CommandResponse, std::string>> Router::exchange(
    const ShardAnnouncement& node, const Command& command) {
    auto peer = p2p::PeerId::parse(node.peer_id);
    if (!peer) co_return std::unexpected(std::string("the announcement's peer id does not parse"));
    auto text = command.to_json();
    if (!text) co_return std::unexpected(text.error().to_string());
    std::vector<p2p::Multiaddr> addresses;
    // An address that does not parse is no error: the request is then sent with the peer id and an
    // empty address list.
    if (auto address = p2p::Multiaddr::parse(node.multiaddr)) addresses.push_back(*address);
    auto outcome = co_await requests_.send(
        swarm_.behaviour().request_response, *peer,
        JsonMessage::create(swarm_.local_peer_id().to_base58(), *text), std::move(addresses));
    if (!outcome) co_return std::unexpected(p2p::request_response::to_string(outcome.error()));
    auto response = CommandResponse::from_json(outcome->message);
    if (!response) {
        co_return std::unexpected(
            fmt::format("not a command response: {}", quoted_text(outcome->message)));
    }
    co_return std::move(*response);
}

asio::awaitable<void> Router::serve(QueuedRequest queued, ShardAnnouncement node, bool fallback) {
    const auto started = Clock::now();
    const std::string model = [&] {
        // The entry stays in tracking_ until answer() erases it, so it is still there after any
        // number of retries.
        std::lock_guard lock(mutex_);
        return tracking_[queued.request.request_id].model;
    }();
    auto response = co_await exchange(node, inference_command(queued.request, model, node.peer_id));
    const double latency = ms_since(started);
    coordinator_.shard_figures().write([&](std::map<std::uint32_t, ShardFigures>& figures) {
        ShardFigures& f = figures[node.shard_id];
        // A running mean that needs no history: an average of 100 ms over 3 requests and a new one
        // of 200 ms give (300 + 200) / 4 = 125 ms. Failed requests count here too, unlike in
        // answer().
        f.average_latency_ms = (f.average_latency_ms * static_cast<double>(f.requests) + latency) /
                               static_cast<double>(f.requests + 1);
        ++f.requests;
        if (!response || response->status != ResponseStatus::Success) ++f.failures;
    });
    if (!response) {
        // Unreachable, too slow or garbled: set the node aside and give the request to another.
        metrics_.node_error(node.peer_id, "unreachable");
        // The peer enters cooling_ but not tried, so once node_cooldown is over it may be given
        // this same request again.
        release(node.peer_id, true);
        console::out(
            fmt::format("[GATEWAY] ✗ Node {} failed request {}: {}; trying the next replica",
                        node.peer_id, queued.request.request_id, response.error()));
        metrics_.failover();
        ++queued.request.retry_count;
        requeue(std::move(queued));
        co_return;
    }
    // The node did reply, even if with an error, so it becomes free at once and without a
    // cooldown.
    release(node.peer_id, false);
    if (response->status != ResponseStatus::Success) {
        const std::string error = response->error.value_or("the node answered without a result");
        metrics_.node_error(node.peer_id, "error");
        // Records the refusal, then looks for any other known node with the model. Busy and
        // cooling ones count, since they may take the request later; if there is none, the node's
        // own error goes to the client.
        const bool others = [&] {
            std::lock_guard lock(mutex_);
            auto& tracking = tracking_[queued.request.request_id];
            tracking.tried.insert(node.peer_id);
            return std::ranges::any_of(known_, [&](const auto& entry) {
                return entry.second.announcement.model_name == model &&
                       !tracking.tried.contains(entry.first);
            });
        }();
        if (others) {
            console::out(
                fmt::format("[GATEWAY] ✗ Node {} answered request {} with an error: {}; trying the "
                            "next replica",
                            node.peer_id, queued.request.request_id, quoted_text(error)));
            metrics_.failover();
            ++queued.request.retry_count;
            requeue(std::move(queued));
        } else {
            answer(queued, std::unexpected(PipelineError::inference_failed(node.shard_id, error)));
        }
        co_return;
    }
    const json::Value* output =
        response->result ? json::find(*response->result, "output") : nullptr;
    const json::Value* tokens =
        response->result ? json::find(*response->result, "tokens_used") : nullptr;
    InferenceResponse answer_value;
    answer_value.request_id = queued.request.request_id;
    answer_value.output =
        output && output->is_string() ? output->get<std::string>() : std::string();
    // A missing or unsuitable token count is replaced by an estimate from the output. A missing
    // output becomes an empty string and not an error.
    answer_value.tokens_generated = tokens && tokens->is_number_unsigned()
                                        ? static_cast<std::uint32_t>(tokens->get<std::uint64_t>())
                                        : estimate_tokens(answer_value.output);
    answer_value.total_latency_ms = latency;
    answer_value.shard_latencies.push_back({node.shard_id, node.peer_id, latency});
    answer_value.used_fallback = fallback;
    answer(queued, std::move(answer_value));
}

// Splits one prompt over several nodes and merges the results. It is all or nothing: a single lost
// fragment discards the others.
asio::awaitable<void> Router::serve_fragments(QueuedRequest queued,
                                              std::vector<ShardAnnouncement> nodes) {
    const auto started = Clock::now();
    const std::string model = [&] {
        std::lock_guard lock(mutex_);
        return tracking_[queued.request.request_id].model;
    }();
    // Serves as the model for the fragments only. Each of them gets its real destination from
    // fragment_to_command() further down.
    const Command whole = inference_command(queued.request, model, "coordinator");
    auto job = LlamaJob::from_request(whole, nodes.size());
    if (!job) {
        // Nothing was sent yet, so the nodes go back without a cooldown.
        for (const auto& node : nodes) release(node.peer_id, false);
        answer(queued, std::unexpected(PipelineError::internal(job.error())));
        co_return;
    }
    // The fragments go out at once; the last one back wakes this coroutine.
    std::vector<std::optional<FragmentResult>> results(job->fragments.size());
    std::size_t outstanding = job->fragments.size();
    // A timer used as a signal: it is set to the end of time and only the cancel by the last
    // fragment ends the wait.
    asio::steady_timer all_back(swarm_.executor(), Clock::time_point::max());
    std::string failure;
    for (std::size_t i = 0; i < job->fragments.size(); ++i) {
        // More fragments than nodes go round in turn: 5 fragments on 2 nodes use nodes 0, 1, 0, 1,
        // 0.
        const ShardAnnouncement& node = nodes[i % nodes.size()];
        // The locals are captured by reference, which works because this coroutine stays suspended
        // until the last fragment has counted down. i and node are copied since they change or end
        // with each turn of the loop. The shared counter and failure text have no lock and rely on
        // the executor running one handler at a time.
        asio::co_spawn(
            swarm_.executor(),
            [&, i, node]() -> asio::awaitable<void> {
                const auto& fragment = job->fragments[i];
                auto response =
                    co_await exchange(node, job->fragment_to_command(fragment, node.peer_id));
                if (!response) {
                    // A later failure overwrites an earlier one, so the message names only the
                    // last. A non-empty text is also what marks the whole job as failed.
                    failure = fmt::format("node {}: {}", node.peer_id, response.error());
                    metrics_.node_error(node.peer_id, "unreachable");
                } else if (auto result = FragmentResult::from_response(
                               *response, fragment.fragment_id, node.peer_id)) {
                    results[i] = std::move(*result);
                } else {
                    failure = fmt::format("node {}: {}", node.peer_id,
                                          response->error.value_or(result.error()));
                    metrics_.node_error(node.peer_id, "error");
                }
                // Reached after success and failure alike; a path that skipped it would leave the
                // job waiting for good.
                if (--outstanding == 0) all_back.cancel();
            },
            asio::detached);
    }
    std::error_code ignored;
    co_await all_back.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    // No node gets a cooldown here, not even one that could not be reached.
    for (const auto& node : nodes) release(node.peer_id, false);
    if (!failure.empty()) {
        // Any fragment lost: the request goes again, whole, to one node.
        console::out(fmt::format("[GATEWAY] ✗ Fragmented request {} failed ({}); sending it whole",
                                 queued.request.request_id, failure));
        metrics_.failover();
        // The raised count is what makes dispatch() send the request whole next time.
        ++queued.request.retry_count;
        requeue(std::move(queued));
        co_return;
    }
    std::vector<FragmentResult> done;
    // Each slot is filled by now, because a fragment either stores its result or sets failure, and
    // a failure has returned above.
    for (auto& r : results) done.push_back(std::move(*r));
    const JobResult merged = JobResult::from_fragments(job->job_id, std::move(done));
    InferenceResponse response;
    response.request_id = queued.request.request_id;
    response.output = merged.output;
    response.tokens_generated = merged.total_tokens;
    response.total_latency_ms = ms_since(started);
    for (const auto& f : merged.fragments) {
        // For a split request the first field holds the fragment's index and not a shard id as in
        // serve().
        response.shard_latencies.push_back(
            {static_cast<std::uint32_t>(f.fragment_index), f.node_id, f.processing_time_ms});
    }
    answer(queued, std::move(response));
}

// Ends a node's turn. dispatch() chooses by busy_ and cooling_ and not by the idle queue, so these
// two sets decide whether the node can be picked again.
void Router::release(const std::string& peer, bool failed) {
    busy_.erase(peer);
    if (failed) {
        // The peer is not queued as idle here; the next refresh_nodes() does that if it is still
        // announced. This branch does not wake run() either, which serve() makes up for by calling
        // requeue() next.
        cooling_[peer] = Clock::now() + config_.node_cooldown;
        return;
    }
    // The announcement may have gone while the node was working. It then has no shard to list and
    // stays out of the idle queue.
    if (!known_.contains(peer)) return;
    const auto now = unix_seconds(std::chrono::system_clock::now());
    const auto shard = known_.at(peer).announcement.shard_id;
    coordinator_.node_queue().lock([&](std::vector<QueuedNode>& idle) {
        idle.push_back({peer, shard, now});
    });
    wake_.cancel();
}

// Goes to the front, ahead of newer requests, and without the max_queued test, so an accepted
// request is not turned away later. Its tracking entry stays, with the arrival time and the peers
// already tried.
void Router::requeue(QueuedRequest queued) {
    coordinator_.request_queue().lock(
        [&](std::deque<QueuedRequest>& queue) { queue.push_front(std::move(queued)); });
    wake_.cancel();
}

// The one exit for a request, good or bad: it counts the result, drops the tracking entry and
// sends the reply. Sending uses up the reply channel, so it must be called once per request.
void Router::answer(QueuedRequest& queued, InferenceReply reply) {
    const bool success = reply.has_value();
    const double latency = reply ? reply->total_latency_ms : 0.0;
    const bool fallback = reply && reply->used_fallback;
    coordinator_.stats().write([&](CoordinatorStats& stats) {
        ++stats.total_requests;
        if (success) {
            // The mean covers successful requests only; failures carry no latency and would pull
            // it towards 0.
            stats.average_latency_ms =
                (stats.average_latency_ms * static_cast<double>(stats.successful_requests) +
                 latency) /
                static_cast<double>(stats.successful_requests + 1);
            ++stats.successful_requests;
        } else {
            ++stats.failed_requests;
        }
        if (fallback) ++stats.fallback_requests;
    });
    {
        std::lock_guard lock(mutex_);
        tracking_.erase(queued.request.request_id);
    }
    std::move(queued.reply).send(std::move(reply));
}

void Router::publish_snapshot() {
    Snapshot snapshot;
    // The set removes duplicates and sorts the names. Busy and cooling nodes count too, so a model
    // stays listed while its nodes are at work.
    std::set<std::string> models;
    for (const auto& [peer, node] : known_) models.insert(node.announcement.model_name);
    snapshot.models.assign(models.begin(), models.end());
    snapshot.queued = coordinator_.request_queue().lock([](const auto& q) { return q.size(); });
    snapshot.idle = coordinator_.node_queue().lock([](const auto& q) { return q.size(); });
    snapshot.busy = busy_.size();
    snapshot.known = known_.size();
    // Taken only after the queue locks are released, so the two kinds of lock are not nested here.
    std::lock_guard lock(mutex_);
    snapshot_ = std::move(snapshot);
}

// Returns a copy, so other threads can read the figures without touching known_ or busy_. They are
// as of the last pass of run().
Router::Snapshot Router::snapshot() const {
    std::lock_guard lock(mutex_);
    return snapshot_;
}

}  // namespace varnel::gateway
