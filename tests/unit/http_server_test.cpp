// The web endpoints' HTTP server over real loopback sockets.
#include "varnel/http_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../support/http_get.hpp"

namespace {

using varnel::http::Request;
using varnel::http::Response;
using varnel::http::Route;
using varnel::http::Server;
using varnel::testing::http_get;
using varnel::testing::http_request;

std::vector<Route> hello_routes() {
    return {
        {"GET", "/hello",
         [](const Request& r) {
             return Response{
                 200, "text/plain; charset=utf-8", "hello " + r.path, {{"X-Test", "1"}}};
         }},
        {"POST", "/submit",
         [](const Request&) {
             return Response{201, "text/plain", "made", {}};
         }},
    };
}

TEST(HttpServer, ServesRoutesWithTheirHeadersOnAPortTheSystemPicks) {
    varnel::http::ServerConfig config;
    config.default_headers = {{"X-Content-Type-Options", "nosniff"}};
    auto server = Server::start("127.0.0.1", 0, hello_routes(), config);
    ASSERT_TRUE(server) << server.error();
    ASSERT_GT((*server)->port(), 0);

    auto hello = http_get((*server)->port(), "/hello?x=1");
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->status, 200);
    EXPECT_EQ(hello->body, "hello /hello");
    EXPECT_EQ(hello->headers["content-type"], "text/plain; charset=utf-8");
    EXPECT_EQ(hello->headers["x-test"], "1");
    EXPECT_EQ(hello->headers["x-content-type-options"], "nosniff");

    const auto made = http_request((*server)->port(), "POST", "/submit");
    ASSERT_TRUE(made);
    EXPECT_EQ(made->status, 201);
}

TEST(HttpServer, UnknownPathsAndWrongMethodsAreRefused) {
    auto server = Server::start("127.0.0.1", 0, hello_routes());
    ASSERT_TRUE(server) << server.error();
    const struct {
        const char* method;
        const char* path;
        int status;
        const char* allow;
    } cases[] = {
        {"GET", "/nothing-here", 404, nullptr}, {"POST", "/hello", 405, "GET, HEAD"},
        {"DELETE", "/hello", 405, "GET, HEAD"}, {"GET", "/submit", 405, "POST"},
        {"HEAD", "/hello", 200, nullptr},
    };
    for (const auto& c : cases) {
        auto response = http_request((*server)->port(), c.method, c.path);
        ASSERT_TRUE(response) << c.method << " " << c.path;
        EXPECT_EQ(response->status, c.status) << c.method << " " << c.path;
        if (c.allow) EXPECT_EQ(response->headers["allow"], c.allow) << c.method << " " << c.path;
    }
}

TEST(HttpServer, APortThatIsTakenIsAClearError) {
    auto first = Server::start("127.0.0.1", 0, hello_routes());
    ASSERT_TRUE(first) << first.error();
    const auto port = (*first)->port();
    auto second = Server::start("127.0.0.1", port, hello_routes());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Cannot serve HTTP on 127.0.0.1:" + std::to_string(port) +
                                  ": Address already in use");
    // The first one still answers: the second did not share its port.
    EXPECT_TRUE(http_get(port, "/hello"));
}

TEST(HttpServer, AnAddressThatCannotBeBoundIsAnError) {
    auto server = Server::start("not-an-address", 0, hello_routes());
    ASSERT_FALSE(server);
    EXPECT_TRUE(server.error().starts_with("Cannot serve HTTP on not-an-address:0: "))
        << server.error();
}

TEST(HttpServer, HandlersRunConcurrentlyUpToTheThreadCount) {
    std::atomic<int> running{0}, peak{0};
    std::vector<Route> routes = {{"GET", "/slow", [&](const Request&) {
                                      const int now = ++running;
                                      int seen = peak.load();
                                      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
                                      }
                                      std::this_thread::sleep_for(std::chrono::milliseconds(200));
                                      --running;
                                      return Response{200, "text/plain", "done", {}};
                                  }}};
    varnel::http::ServerConfig config;
    config.threads = 2;
    config.queue = 1;
    auto server = Server::start("127.0.0.1", 0, std::move(routes), config);
    ASSERT_TRUE(server) << server.error();
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    for (int i = 0; i < 6; ++i) {
        clients.emplace_back([&] {
            if (auto r = http_get((*server)->port(), "/slow"); r && r->status == 200) ++answered;
        });
    }
    for (auto& c : clients) c.join();
    // Every request is answered, and never more than two at once.
    EXPECT_EQ(answered.load(), 6);
    EXPECT_EQ(peak.load(), 2);
}

TEST(HttpServer, AHandlerThatThrowsGivesA500AndTheServerGoesOn) {
    std::vector<Route> routes = {
        {"GET", "/boom", [](const Request&) -> Response { throw std::runtime_error("boom"); }},
        {"GET", "/ok", [](const Request&) {
             return Response{200, "text/plain", "ok", {}};
         }}};
    auto server = Server::start("127.0.0.1", 0, std::move(routes));
    ASSERT_TRUE(server) << server.error();
    const auto boom = http_get((*server)->port(), "/boom");
    ASSERT_TRUE(boom);
    EXPECT_EQ(boom->status, 500);
    const auto ok = http_get((*server)->port(), "/ok");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->body, "ok");
}

}  // namespace

namespace {

// Destroying a server at once after its start (its thread may not have begun to listen yet)
// must not hang.
TEST(HttpServer, StopsRightAfterItStarted) {
    for (int i = 0; i < 50; ++i) {
        auto server = Server::start("127.0.0.1", 0, hello_routes());
        ASSERT_TRUE(server) << server.error();
    }
}

}  // namespace
