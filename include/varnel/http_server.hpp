// A small HTTP/1.1 server for the programs' web endpoints (the monitor's page, JSON API and
// metrics), on cpp-httplib.
//
// Handlers run on the server's own threads, never on the swarm's strand: they answer from a
// snapshot the node publishes and must not wait for the swarm. Bounds: `threads` connections are
// served at once and at most `queue` more wait; past that the server stops accepting until a
// thread is free (the kernel's backlog holds the rest). Requests larger than `max_body` bytes,
// slow readers and slow writers are cut off by the limits below.
//
// The listening socket takes SO_REUSEADDR only: a port another process listens on is refused
// (cpp-httplib's default, SO_REUSEPORT, would share it with any other such socket).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnel::http {

struct Request {
    std::string method;
    std::string path;  // without the query
    std::string body;
    std::string authorization;  // the Authorization header, empty when there is none
};

struct Response {
    int status = 200;
    std::string content_type = "text/plain; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
};

using Handler = std::function<Response(const Request&)>;

// GET routes also answer HEAD.
struct Route {
    std::string method;  // "GET" or "POST"
    std::string path;    // matched exactly
    Handler handler;
};

struct ServerConfig {
    unsigned threads = 4;            // connections served at once
    std::size_t queue = 32;          // accepted connections waiting for a thread
    std::size_t max_body = 1 << 20;  // request body bytes
    std::chrono::seconds read_timeout{5};
    std::chrono::seconds write_timeout{5};
    std::chrono::seconds keep_alive_timeout{2};
    // Headers every response carries (security headers, for instance).
    std::vector<std::pair<std::string, std::string>> default_headers;
};

class Server {
  public:
    // Binds `address` (an IPv4 or IPv6 text) and `port` (0: the system picks one) and serves
    // `routes`; other paths get 404 and other methods on a known path 405. The error text is
    // "Cannot serve HTTP on {address}:{port}: {reason}", the reason from the system when it
    // gives one ("Address already in use").
    static std::expected<std::unique_ptr<Server>, std::string> start(std::string_view address,
                                                                     std::uint16_t port,
                                                                     std::vector<Route> routes,
                                                                     ServerConfig config = {});
    // Stops accepting, finishes the requests in progress and joins the threads.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // The port bound (the system's choice when 0 was asked for).
    std::uint16_t port() const;

    struct Impl;

  private:
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace varnel::http
