// A one-shot reply channel: the sender delivers at most one value; the receiver awaits it and
// learns when the sender went away without answering.
//
//     auto [sender, receiver] = make_reply_channel<Answer>();
//     // ... hand `sender` to whoever answers; then, in a coroutine:
//     std::optional<Answer> answer = co_await receiver.receive(asio::use_awaitable);
//     // nullopt: the sender was dropped unanswered.
//
// Sender and receiver may live on different threads. The receiver's completion runs on the
// executor associated with its completion handler (the awaiting coroutine's executor).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>

namespace varnel {

template <typename T>
class ReplySender;
template <typename T>
class ReplyReceiver;
template <typename T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply_channel();

namespace detail {

template <typename T>
struct ReplyState {
    std::mutex mutex;
    bool closed = false;     // the sender answered or went away
    std::optional<T> value;  // the answer, until the receiver takes it
    std::move_only_function<void(std::optional<T>)> waiter;  // a receiver waiting for it
};

}  // namespace detail

template <typename T>
class ReplySender {
  public:
    ReplySender() = default;
    ReplySender(ReplySender&& other) noexcept = default;
    ReplySender& operator=(ReplySender&& other) noexcept {
        if (this != &other) {
            finish(std::nullopt);
            state_ = std::move(other.state_);
        }
        return *this;
    }
    // Dropping an unused sender closes the channel: the receiver gets nothing.
    ~ReplySender() { finish(std::nullopt); }

    // Delivers the answer; the sender is used up.
    void send(T value) && { finish(std::move(value)); }

    // False once the answer was sent (or for a moved-from sender).
    bool is_open() const { return state_ != nullptr; }

  private:
    friend std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply_channel<T>();
    explicit ReplySender(std::shared_ptr<detail::ReplyState<T>> state) : state_(std::move(state)) {}

    void finish(std::optional<T> value) {
        const auto state = std::move(state_);
        state_.reset();
        if (!state) return;
        std::unique_lock lock(state->mutex);
        state->closed = true;
        if (state->waiter) {
            auto waiter = std::exchange(state->waiter, nullptr);
            lock.unlock();
            waiter(std::move(value));
        } else {
            state->value = std::move(value);
        }
    }

    std::shared_ptr<detail::ReplyState<T>> state_;
};

template <typename T>
class ReplyReceiver {
  public:
    // Completes with the answer, or with nothing when the sender was dropped unanswered (or the
    // answer was already taken by an earlier receive). Completion signature:
    // void(std::optional<T>). One receive at a time.
    template <typename CompletionToken>
    auto receive(CompletionToken&& token) {
        return asio::async_initiate<CompletionToken, void(std::optional<T>)>(
            [state = state_](auto handler) {
                auto deliver = [handler = std::move(handler)](std::optional<T> value) mutable {
                    const auto executor = asio::get_associated_executor(handler);
                    asio::post(executor,
                               [handler = std::move(handler), value = std::move(value)]() mutable {
                                   std::move(handler)(std::move(value));
                               });
                };
                std::unique_lock lock(state->mutex);
                if (!state->closed) {
                    state->waiter = std::move(deliver);
                    return;
                }
                std::optional<T> value = std::exchange(state->value, std::nullopt);
                lock.unlock();
                deliver(std::move(value));
            },
            token);
    }

  private:
    friend std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply_channel<T>();
    explicit ReplyReceiver(std::shared_ptr<detail::ReplyState<T>> state)
        : state_(std::move(state)) {}

    std::shared_ptr<detail::ReplyState<T>> state_;
};

template <typename T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply_channel() {
    auto state = std::make_shared<detail::ReplyState<T>>();
    return {ReplySender<T>(state), ReplyReceiver<T>(state)};
}

}  // namespace varnel
