// The listener and the dialer as a user starts them, on loopback beside a real bootstrap node:
// the dialer finds the listener by namespace and gets its answers; the listener's metrics; and
// the dialer's prompt against a peer of this test that answers, fails or stays silent.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "../support/process.hpp"
#include "p2p/swarm/compose.hpp"
#include "p2p/swarm/swarm.hpp"
#include "varnel/codecs.hpp"
#include "varnel/command_protocol.hpp"
#include "varnel/node_driver.hpp"
#include "varnel/quic_transport.hpp"

namespace varnel {

// Outside the anonymous namespace: the request-response templates' coroutine frames hold types
// made from it, and g++ warns when those have no linkage.
struct TestPeerRole {
    // Each behaviour speaks one protocol name, so JSON messages and metrics requests are kept
    // apart.
    p2p::request_response::Behaviour<JsonCodec> json{{.protocols = {std::string(json_protocol)}}};
    p2p::request_response::Behaviour<MetricsCodec> metrics{
        {.protocols = {std::string(metrics_protocol)}}};
    // The order here sets the event index: loop() reads JSON events as alternative 0 and metrics
    // events as alternative 1. std::tie hands out references, so the members themselves are used.
    auto fields() { return std::tie(json, metrics); }
};

namespace {

using namespace std::chrono_literals;
using varnel::testing::ChildProcess;
using varnel::testing::joined;
using Composed = p2p::Composed<TestPeerRole>;
using Swarm = p2p::Swarm<Composed>;
using JsonBehaviour = p2p::request_response::Behaviour<JsonCodec>;

const std::string bin = std::string(VARNEL_BIN_DIR);

// A peer of this test on our stack over QUIC on 127.0.0.1: it answers JSON messages with
// `answer` (never, when that gives nothing) and asks other peers for their metrics.
class TestPeer {
  public:
    using Answer = std::function<std::optional<JsonMessage>(const JsonMessage&)>;

    explicit TestPeer(Answer answer) : answer_(std::move(answer)) {
        // The thread starts in the constructor body, when every member is already initialised, and
        // work_ keeps run() from returning before the swarm gives it something to do.
        thread_ = std::thread([this] { io_.run(); });
        auto transport = create_quic_transport(keypair_, io_.get_executor());
        if (!transport) throw std::runtime_error("no QUIC transport");
        // The strand keeps handlers of the swarm from overlapping. Coroutines that touch it are
        // therefore started on swarm_->executor().
        swarm_ = std::make_unique<Swarm>(asio::make_strand(io_), std::move(*transport),
                                         Composed(TestPeerRole{}), keypair_.peer_id(),
                                         p2p::SwarmConfig{});
        // Waits until the swarm has reported its address, so address() is filled in once the
        // constructor returns.
        address_ = asio::co_spawn(swarm_->executor(), start(), asio::use_future).get();
    }
    ~TestPeer() {
        // The swarm is destroyed on its own strand, where no other handler of it can be running,
        // and get() waits for that to finish.
        asio::post(swarm_->executor(), asio::use_future([this] { swarm_.reset(); })).get();
        work_.reset();
        // loop() has no end of its own. Stopping the context makes run() return without waiting
        // for it, so that join() can succeed.
        io_.stop();
        thread_.join();
    }

    std::string peer_id() const { return keypair_.peer_id().to_base58(); }
    const std::string& address() const { return address_; }

    // Sends a JSON message to `peer` at `address`, then asks it for its metrics.
    std::pair<std::optional<JsonMessage>, std::optional<MetricsResponse>> talk_and_ask_metrics(
        const std::string& peer, const std::string& address) {
        // Blocks the calling thread while talk() runs on the strand, so it must not be called from
        // the answer callback.
        return asio::co_spawn(swarm_->executor(), talk(peer, address), asio::use_future).get();
    }

  private:
    asio::awaitable<std::string> start() {
        (void)swarm_->listen_on(*p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
        // Other events before the listen address are dropped.
        for (;;) {
            auto event = co_await swarm_->next_event();
            if (auto* listening = std::get_if<p2p::NewListenAddr>(&event)) {
                // loop() starts only now, so start() and loop() never wait for swarm events at the
                // same time.
                asio::co_spawn(swarm_->executor(), loop(), asio::detached);
                co_return listening->address.to_string();
            }
        }
    }

    // Sole reader of swarm events after start-up. talk() depends on it: the answers talk() awaits
    // arrive here and are passed to the pending requests.
    asio::awaitable<void> loop() {
        for (;;) {
            auto event = co_await swarm_->next_event();
            auto* b = std::get_if<Composed::Event>(&event);
            if (!b) continue;
            if (auto* json = std::get_if<0>(b)) {
                // An event that settles a request of ours is consumed here; only the rest can be a
                // request from another peer.
                if (json_requests_.on_event(*json)) continue;
                if (auto* request = std::get_if<JsonBehaviour::Request>(json)) {
                    // When the callback gives nothing, no response is sent and the asking peer is
                    // left to reach its own time limit. The callback runs on the io thread, not on
                    // the test's.
                    if (auto reply = answer_(request->request)) {
                        swarm_->behaviour().json.send_response(request->channel, *reply);
                    }
                }
            } else if (auto* metrics = std::get_if<1>(b)) {
                metrics_requests_.on_event(*metrics);
            }
        }
    }

    // The texts are taken by value so that the coroutine owns them across its suspensions.
    asio::awaitable<std::pair<std::optional<JsonMessage>, std::optional<MetricsResponse>>> talk(
        std::string peer_text, std::string address_text) {
        const auto peer = *p2p::PeerId::parse(peer_text);
        const std::vector<p2p::Multiaddr> addresses{*p2p::Multiaddr::parse(address_text)};
        const auto message = JsonMessage::create(peer_id(), "hello listener");
        const MetricsRequest request;
        // Waiting for this answer before asking for metrics fixes the order of the traffic, which
        // the exact message counts in the listener test rely on.
        auto answer =
            co_await json_requests_.send(swarm_->behaviour().json, peer, message, addresses);
        // No addresses are passed this time; the peer should already be reachable from the first
        // exchange.
        auto metrics = co_await metrics_requests_.send(swarm_->behaviour().metrics, peer, request);
        std::pair<std::optional<JsonMessage>, std::optional<MetricsResponse>> result;
        // A failed request leaves its half of the pair empty, so the test can tell which of the
        // two went wrong.
        if (answer) result.first = *answer;
        if (metrics) result.second = *metrics;
        co_return result;
    }

    // Declared first and so destroyed last, after the guard and the swarm that refer to it.
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::thread thread_;
    p2p::Keypair keypair_ = p2p::Keypair::generate_ed25519();
    Answer answer_;
    std::unique_ptr<Swarm> swarm_;
    std::string address_;
    // talk() adds requests and loop() settles them. Both run on the swarm's strand, so no lock is
    // needed.
    node::PendingRequests<JsonCodec> json_requests_;
    node::PendingRequests<MetricsCodec> metrics_requests_;
};

// The rest of `line` after `prefix`; empty when the line does not start with it.
std::string after(const std::optional<std::string>& line, const std::string& prefix) {
    // A missing line and a line with another start both give an empty string, which callers test
    // as failure. For "Local peer id: X" and the prefix "Local peer id: " the result is "X".
    if (!line || !line->starts_with(prefix)) return {};
    return line->substr(prefix.size());
}

// Lines of `stream` until one containing `text` (every line read is kept in `seen`).
std::optional<std::string> wait_for(ChildProcess& child, int stream, const std::string& text,
                                    std::vector<std::string>& seen,
                                    std::chrono::milliseconds timeout = 20s) {
    // One deadline covers the whole wait, however many lines come. If 5 s of 20 s are gone, the
    // next read may take 15 s.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return std::nullopt;
        auto line = child.read_line(stream, left);
        if (!line) return std::nullopt;
        // Lines are stored before they are tested, so a failure message can show everything read.
        // Reading uses them up: a later wait starts after the matching line, so waits must follow
        // the order of the program's output.
        seen.push_back(*line);
        if (line->find(text) != std::string::npos) return line;
    }
}

// What is left of a stream of a child that has exited.
// A bootstrap node on 127.0.0.1 at a port of its own; bootstrap() is its address.
class RolesProcess : public ::testing::Test {
  protected:
    // Google Test builds a new fixture for each test, so each gets its own server. Port 0 lets the
    // system choose the port, and the address is then read from the server's output.
    void SetUp() override {
        server_.emplace(bin + "/server",
                        std::vector<std::string>{"--listen-addr", "127.0.0.1", "--port", "0"});
        bootstrap_ =
            after(server_->wait_for_stdout("[SERVER] Listening on "), "[SERVER] Listening on ");
        // A fatal failure here makes Google Test skip the test body, so no test runs against a
        // missing server.
        ASSERT_FALSE(bootstrap_.empty());
    }
    const std::string& bootstrap() const { return bootstrap_; }

    std::optional<ChildProcess> server_;
    std::string bootstrap_;
};

TEST_F(RolesProcess, DialerFindsTheListenerByNamespaceAndGetsItsAnswers) {
    // The process id keeps the namespace apart from that of another run on the same machine.
    const std::string ns = "room-" + std::to_string(::getpid());
    ChildProcess listener(bin + "/listener", {"--bootstrap", bootstrap(), "--namespace", ns});
    std::vector<std::string> listener_lines;
    const std::string listener_peer =
        after(wait_for(listener, 0, "Local peer id: ", listener_lines), "Local peer id: ");
    ASSERT_FALSE(listener_peer.empty()) << joined(listener_lines);
    // Waits for a loopback address in particular, then keeps everything after the label as the
    // address to dial.
    const std::string address =
        after(wait_for(listener, 0, "[LISTENER] Listening on /ip4/127.0.0.1/", listener_lines),
              "[LISTENER] Listening on ");
    ASSERT_FALSE(address.empty()) << joined(listener_lines);
    // The dialers may start only after this line. If they came earlier, round 1 could find nobody
    // and the count of one peer would not hold.
    ASSERT_TRUE(wait_for(listener, 0, "[LISTENER] ✓ Findable in namespace " + ns, listener_lines))
        << joined(listener_lines);

    // A dialer of the listener's namespace finds it; one of another namespace finds nobody.
    ChildProcess dialer(bin + "/dialer", {"--bootstrap", bootstrap(), "--namespace", ns});
    ChildProcess stranger(bin + "/dialer",
                          {"--bootstrap", bootstrap(), "--namespace", ns + "-other"});
    std::vector<std::string> dialer_lines, stranger_lines;
    ASSERT_TRUE(wait_for(dialer, 0, "[DIALER] Round 1: 1 peer(s) in namespace " + ns, dialer_lines))
        << joined(dialer_lines);
    // Carrying the listener's own peer id, this line shows that the answer came from the process
    // found by namespace.
    const auto answer =
        wait_for(dialer, 0, "[DIALER] ✓ Answer from peer " + listener_peer, dialer_lines);
    ASSERT_TRUE(answer) << joined(dialer_lines);
    EXPECT_NE(answer->find(" ms: \"Received your message: Hello from dialer "), std::string::npos)
        << *answer;
    EXPECT_TRUE(wait_for(listener, 0, "[LISTENER] Message from peer ", listener_lines));
    EXPECT_TRUE(wait_for(stranger, 0, "[DIALER] Round 1: 0 peer(s) in namespace " + ns + "-other",
                         stranger_lines))
        << joined(stranger_lines);

    // The listener's figures for a peer that talked to it.
    TestPeer peer([](const JsonMessage&) { return std::nullopt; });
    // The test peer dials the listener directly, without the bootstrap node, so peer id and
    // address come from the lines read above.
    const auto [reply, metrics] = peer.talk_and_ask_metrics(listener_peer, address);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->from, listener_peer);
    EXPECT_EQ(reply->message, "Received your message: hello listener");
    ASSERT_TRUE(metrics);
    EXPECT_TRUE(metrics->success) << metrics->message;
    ASSERT_TRUE(metrics->metrics);
    EXPECT_EQ(metrics->metrics->peer_id, peer.peer_id());
    EXPECT_EQ(metrics->metrics->namespace_, ns);
    // The figures are for the asking peer alone, so the dialer's messages do not count. The
    // metrics request is already included in them, while its response is not yet counted as sent.
    EXPECT_EQ(metrics->metrics->messages_received, 2u);  // the message and the metrics request
    EXPECT_EQ(metrics->metrics->messages_sent, 1u);      // the answer
    // Only a lower bound is checked for the byte counts, so the test does not depend on exact
    // encoded sizes.
    EXPECT_GT(metrics->metrics->bytes_received, 50u);
    EXPECT_GT(metrics->metrics->bytes_sent, 50u);
    EXPECT_TRUE(wait_for(listener, 0, "[LISTENER] Metrics request from peer " + peer.peer_id(),
                         listener_lines));

    // SIGINT and SIGTERM must both lead to an orderly exit with status 0.
    EXPECT_EQ(dialer.stop(SIGINT), 0);
    EXPECT_EQ(stranger.stop(SIGTERM), 0);
    EXPECT_EQ(listener.stop(SIGTERM), 0);
}

// An inference response to the command in `message`: success with `output`, else an error.
std::optional<JsonMessage> inference_answer(const JsonMessage& message,
                                            std::optional<std::string> output,
                                            const std::string& error = {}) {
    // The command travels as JSON text inside the message field, and the response goes back nested
    // the same way. It repeats the command's name and request id and is addressed to the command's
    // sender.
    auto command = Command::from_json(message.message);
    if (!command) return JsonMessage::create("test-peer", "not a command");
    const auto response =
        output ? CommandResponse::make_success(command->command, command->request_id, "test-peer",
                                               command->from, {{"output", *output}})
               : CommandResponse::make_error(command->command, command->request_id, "test-peer",
                                             command->from, error);
    return JsonMessage::create("test-peer", *response.to_json());
}

// The run has to end by itself within 40 s; tests that expect a time limit must set a much shorter
// one.
varnel::testing::FinishedRun run_prompt(const std::vector<std::string>& arguments) {
    return varnel::testing::run_to_end(bin + "/dialer", arguments, 40s);
}

TEST_F(RolesProcess, PromptAnswerErrorSilenceAndUnknownPeer) {
    // Written on the test peer's io thread and read here only after the dialer has exited. The
    // dialer exits with an answer only after the callback has stored the command.
    std::optional<Command> received;
    TestPeer answering([&](const JsonMessage& m) {
        received = Command::from_json(m.message).value();
        return inference_answer(m, "Paris.\nIt lies on the Seine.\x1b[2J");
    });
    TestPeer failing([](const JsonMessage& m) {
        return inference_answer(m, std::nullopt, "Model file not found");
    });
    TestPeer silent([](const JsonMessage&) { return std::nullopt; });
    // Passing the peer's address lets the dialer reach it directly; the test peer never registers
    // with the bootstrap node.
    auto prompt_to = [&](const TestPeer& peer, std::vector<std::string> more) {
        std::vector<std::string> arguments = {"--bootstrap",        bootstrap(),   "--prompt",
                                              "Capital of France?", "--to-peer",   peer.peer_id(),
                                              "--target-addr",      peer.address()};
        arguments.insert(arguments.end(), more.begin(), more.end());
        return run_prompt(arguments);
    };

    // The answer, and only the answer, on standard output (escape sequences defused).
    const auto ok = prompt_to(answering, {"--max-tokens", "16", "--temperature", "0.5"});
    EXPECT_EQ(ok.status, 0) << joined(ok.err);
    EXPECT_EQ(ok.out, (std::vector<std::string>{"Paris.", "It lies on the Seine.\\u{1b}[2J"}))
        << joined(ok.err);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->params.at("task_type"), "ai_inference");
    EXPECT_EQ(received->params.at("input_data"), "Capital of France?");
    // Numeric options must arrive as JSON numbers, not as the strings given on the command line.
    EXPECT_EQ(received->params.at("max_tokens"), 16u);
    EXPECT_EQ(received->params.at("temperature"), 0.5);
    EXPECT_EQ(received->to, answering.peer_id());

    // On failure the exit status is 1 and standard output stays empty, so a script never takes an
    // error for an answer.
    const auto error = prompt_to(failing, {});
    EXPECT_EQ(error.status, 1);
    EXPECT_TRUE(error.out.empty());
    ASSERT_FALSE(error.err.empty());
    // Only the last line of standard error is compared, since progress lines may come before it.
    EXPECT_EQ(error.err.back(), "Error: Peer " + failing.peer_id() +
                                    " gave no answer text: error: \"Model file not found\"");

    // The silent peer accepts the request but never responds, so only the dialer's own limit of 1
    // s can end the run.
    const auto silence = prompt_to(silent, {"--prompt-timeout-seconds", "1"});
    EXPECT_EQ(silence.status, 1);
    EXPECT_TRUE(silence.out.empty());
    ASSERT_FALSE(silence.err.empty());
    EXPECT_EQ(silence.err.back(), "Error: No answer from peer " + silent.peer_id() + " within 1 s");

    // A fresh key gives a well-formed peer id that nobody uses. Without --target-addr the dialer
    // has to look it up, so the lookup is what fails, not the parsing.
    const std::string nobody = p2p::Keypair::generate_ed25519().peer_id().to_base58();
    const auto unknown =
        run_prompt({"--bootstrap", bootstrap(), "--prompt", "hi", "--to-peer", nobody});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_TRUE(unknown.out.empty());
    ASSERT_FALSE(unknown.err.empty());
    EXPECT_EQ(unknown.err.back(),
              "Error: No reachable target: peer " + nobody + " is not known to the DHT");
}

// Status 2 marks arguments that cannot be used, as opposed to status 1 for a run that started and
// failed. A negative count, fractional seconds and a malformed peer id all fall under it.
TEST_F(RolesProcess, BadNumbersExitTwoBeforeAnyOutput) {
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--prompt", "x", "--max-tokens", "-3"},
          std::vector<std::string>{"--prompt", "x", "--prompt-timeout-seconds", "2.5"},
          std::vector<std::string>{"--to-peer", "12D3KooWnot-a-peer"}}) {
        const auto run = run_prompt(arguments);
        EXPECT_EQ(run.status, 2) << arguments[2];
        EXPECT_TRUE(run.out.empty()) << arguments[2];
        ASSERT_FALSE(run.err.empty());
        // The first line is checked here, so nothing may be printed ahead of the error.
        EXPECT_TRUE(run.err.front().starts_with("error: ")) << run.err.front();
    }
    // The option lacks its value, and the listener must reject that with the same status as the
    // dialer, having printed nothing on standard output.
    ChildProcess listener(bin + "/listener", {"--namespace"});
    EXPECT_EQ(listener.wait_exit(), 2);
    EXPECT_EQ(listener.stdout_line(1s), std::nullopt);
}

}  // namespace
}  // namespace varnel
