#include "varnel/http_server.hpp"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

namespace varnel::http {
namespace {

// cpp-httplib's task queue with a bound: enqueue waits while `capacity` connections are already
// waiting, so the accepting thread stops taking connections instead of queueing them without
// limit.
class BoundedPool final : public httplib::TaskQueue {
  public:
    BoundedPool(unsigned threads, std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {
        for (unsigned i = 0; i < (threads == 0 ? 1 : threads); ++i) {
            workers_.emplace_back([this] { work(); });
        }
    }

    void enqueue(std::function<void()> fn) override {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return jobs_.size() < capacity_ || stopping_; });
        jobs_.push_back(std::move(fn));
        ready_.notify_one();
    }

    // Runs the jobs already queued, then joins the workers.
    void shutdown() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        room_.notify_all();
        for (auto& w : workers_) w.join();
        workers_.clear();
    }

  private:
    void work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return !jobs_.empty() || stopping_; });
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            room_.notify_one();
            job();
        }
    }

    std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable ready_, room_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> workers_;
    bool stopping_ = false;
};

void reuse_address_only(socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

httplib::Server::Handler adapt(Handler handler) {
    return [handler = std::move(handler)](const httplib::Request& in, httplib::Response& out) {
        Request request{in.method, in.path, in.body, in.get_header_value("Authorization")};
        Response response = handler(request);
        out.status = response.status;
        for (auto& [name, value] : response.headers) out.set_header(name, value);
        out.set_content(std::move(response.body), response.content_type);
    };
}

}  // namespace

struct Server::Impl {
    httplib::Server server;
    std::thread listener;
    std::atomic<bool> finished{false};
    int port = 0;
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
    // stop() does nothing until the listening thread has started its loop, so it is repeated
    // until that loop has ended.
    while (!impl_->finished) {
        impl_->server.stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    impl_->listener.join();
}

std::uint16_t Server::port() const {
    return static_cast<std::uint16_t>(impl_->port);
}

std::expected<std::unique_ptr<Server>, std::string> Server::start(std::string_view address,
                                                                  std::uint16_t port,
                                                                  std::vector<Route> routes,
                                                                  ServerConfig config) {
    auto impl = std::make_unique<Impl>();
    auto& server = impl->server;
    server.new_task_queue = [threads = config.threads, queue = config.queue] {
        return new BoundedPool(threads, queue);
    };
    server.set_socket_options(reuse_address_only);
    server.set_read_timeout(config.read_timeout);
    server.set_write_timeout(config.write_timeout);
    server.set_keep_alive_timeout(config.keep_alive_timeout.count());
    server.set_payload_max_length(config.max_body);
    httplib::Headers defaults;
    for (auto& [name, value] : config.default_headers) defaults.emplace(name, value);
    server.set_default_headers(std::move(defaults));

    std::map<std::string, std::set<std::string>> allowed;
    for (auto& route : routes) {
        allowed[route.path].insert(route.method);
        if (route.method == "POST") {
            server.Post(route.path, adapt(std::move(route.handler)));
        } else {
            server.Get(route.path, adapt(std::move(route.handler)));
        }
    }
    // A known path asked with a method it does not take: 405 with the methods it does.
    for (const auto& [path, methods] : allowed) {
        std::string allow;
        for (const auto& m : methods) allow += (allow.empty() ? "" : ", ") + m;
        if (methods.contains("GET")) allow += ", HEAD";
        auto refuse = [allow](const httplib::Request&, httplib::Response& out) {
            out.status = 405;
            out.set_header("Allow", allow);
            out.set_content("method not allowed\n", "text/plain; charset=utf-8");
        };
        if (!methods.contains("GET")) server.Get(path, refuse);
        if (!methods.contains("POST")) server.Post(path, refuse);
        server.Put(path, refuse);
        server.Delete(path, refuse);
        server.Patch(path, refuse);
        server.Options(path, refuse);
    }
    server.set_error_handler([](const httplib::Request&, httplib::Response& out) {
        // Only for paths no route serves: a route's own 404 keeps its body.
        if (out.status == 404 && out.body.empty()) {
            out.set_content("not found\n", "text/plain; charset=utf-8");
        }
    });
    server.set_exception_handler(
        [](const httplib::Request&, httplib::Response& out, std::exception_ptr) {
            out.status = 500;
            out.set_content("internal error\n", "text/plain; charset=utf-8");
        });

    const std::string host(address);
    errno = 0;
    bool bound = false;
    if (port == 0) {
        const int chosen = server.bind_to_any_port(host);
        bound = chosen > 0;
        impl->port = chosen;
    } else {
        bound = server.bind_to_port(host, port);
        impl->port = port;
    }
    if (!bound) {
        const int error = errno;
        return std::unexpected(
            fmt::format("Cannot serve HTTP on {}:{}: {}", host, port,
                        error != 0 ? std::strerror(error) : "the address cannot be bound"));
    }
    impl->listener = std::thread([&server, &finished = impl->finished] {
        server.listen_after_bind();
        finished = true;
    });
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

}  // namespace varnel::http
