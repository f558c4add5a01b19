// The bootstrap node as a user starts it: build/bin/server run as a child process, its
// standard output and standard error read line by line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/process.hpp"

namespace {

using namespace std::chrono_literals;
using varnel::testing::ChildProcess;

const std::string server_path = std::string(VARNEL_BIN_DIR) + "/server";

// Reads the banner and the PeerId line; returns the PeerId.
std::string expect_banner(ChildProcess& server, const std::string& address_and_port) {
    // Each read consumes a line, so this has to be the first read of a child's output, with
    // expect_started next. The address is echoed just as it was given, before it is checked: "::1"
    // with port 4001 shows as "::1:4001".
    const std::vector<std::string> banner = {
        "=== Simple Kademlia Bootstrap Node ===", "",
        "Configuration:", "  Listen Address: " + address_and_port, ""};
    for (const auto& expected : banner) EXPECT_EQ(server.stdout_line(), expected);
    const auto peer_line = server.stdout_line();
    // 12D3KooW is how the base58 form of an Ed25519 peer id begins. EXPECT is used because ASSERT
    // cannot be used in a function that returns a value.
    EXPECT_TRUE(peer_line && peer_line->starts_with("Local peer id: 12D3KooW"))
        << peer_line.value_or("");
    EXPECT_EQ(server.stdout_line(), "");
    return peer_line.value_or("").substr(std::string("Local peer id: ").size());
}

// Reads the lines from "Starting server..." to the end of the hint.
void expect_started(ChildProcess& server, const std::string& hint_address) {
    // The hint repeats the requested address, so with port 0 it says udp/0; the port really bound
    // appears only in the later "[SERVER] Listening on" line.
    const std::vector<std::string> lines = {"Starting server...",
                                            "",
                                            "✅ Bootstrap node started! Waiting for connections...",
                                            "",
                                            "Clients can bootstrap to this node using:",
                                            "  --bootstrap " + hint_address,
                                            "",
                                            "Press Ctrl+C to stop the bootstrap node.",
                                            ""};
    for (const auto& expected : lines) EXPECT_EQ(server.stdout_line(), expected);
}

TEST(ServerProcess, DefaultsShowInBannerAndHint) {
    ChildProcess server(server_path, {});
    expect_banner(server, "0.0.0.0:51820");
    // The default port belongs to the machine: another node (or a parallel test run) may hold it.
    if (server.wait_exit(300ms) == 1) {
        // Status 1 within 300 ms means the node gave up. Only the exact "already in use" message
        // skips the test; an early end with status 1 for another reason is a failure.
        const auto error = server.stderr_line();
        if (error ==
            "Error: Cannot listen on /ip4/0.0.0.0/udp/51820/quic-v1: Address already in use") {
            GTEST_SKIP() << "UDP port 51820 is taken";
        }
        FAIL() << error.value_or("no error line");
    }
    expect_started(server, "/ip4/0.0.0.0/udp/51820/quic-v1");
    const auto listening = server.wait_for_stdout("[SERVER] Listening on ");
    ASSERT_TRUE(listening);
    EXPECT_TRUE(listening->ends_with("/udp/51820/quic-v1")) << *listening;
}

TEST(ServerProcess, PortZeroListensOnARealPort) {
    // Port 0 lets the system pick a free port, so this test cannot clash with another node.
    ChildProcess server(server_path, {"--listen-addr", "127.0.0.1", "--port", "0"});
    expect_banner(server, "127.0.0.1:0");
    expect_started(server, "/ip4/127.0.0.1/udp/0/quic-v1");
    const auto listening = server.wait_for_stdout("[SERVER] Listening on ");
    ASSERT_TRUE(listening);
    const std::string prefix = "[SERVER] Listening on /ip4/127.0.0.1/udp/";
    ASSERT_TRUE(listening->starts_with(prefix)) << *listening;
    // Cuts out the digits between the prefix and "/quic-v1". The prefix has 41 characters; for a
    // line ending in udp/54321/quic-v1 the suffix is found at 46, which leaves 46 - 41 = 5
    // characters, "54321".
    const std::string port =
        listening->substr(prefix.size(), listening->find("/quic-v1") - prefix.size());
    EXPECT_NE(port, "0");
    EXPECT_GT(std::stoi(port), 0);
    EXPECT_TRUE(listening->ends_with("/quic-v1"));
}

TEST(ServerProcess, AddressesThatAreNotIpv4FailAfterTheBanner) {
    const struct {
        std::string address;
        std::string error;
    } cases[] = {
        {"localhost",
         "Error: Cannot listen on /ip4/localhost/udp/4001/quic-v1: invalid multiaddr: bad ip4 "
         "address 'localhost'"},
        {"example.com",
         "Error: Cannot listen on /ip4/example.com/udp/4001/quic-v1: invalid multiaddr: bad ip4 "
         "address 'example.com'"},
        {"::1",
         "Error: Cannot listen on /ip4/::1/udp/4001/quic-v1: invalid multiaddr: bad ip4 address "
         "'::1'"},
        {"127.0.0.1/tcp",
         "Error: Cannot listen on /ip4/127.0.0.1/tcp/udp/4001/quic-v1: invalid multiaddr: bad tcp "
         "port 'udp'"},
    };
    for (const auto& c : cases) {
        // Port 4001 need not be free, as the address fails to parse before a socket could be
        // bound.
        ChildProcess server(server_path, {"--listen-addr", c.address, "--port", "4001"});
        expect_banner(server, c.address + ":4001");
        EXPECT_EQ(server.stderr_line(), c.error);
        // Status 1, not 2: the command line itself is accepted, and the failure comes later.
        EXPECT_EQ(server.wait_exit(), 1);
        // Nothing more on standard output: no "Starting server...", nothing listening.
        EXPECT_EQ(server.stdout_line(1s), std::nullopt);
    }
}

TEST(ServerProcess, TakenPortFailsAfterStartingServer) {
    // The test itself holds the port, with a UDP socket because QUIC runs over UDP.
    const int socket_fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(socket_fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays 0 from the empty initializer, so bind takes any free one, and getsockname
    // then reads back which. The address must be the one the child is given, or the two might not
    // collide.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(socket_fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));

    ChildProcess server(server_path, {"--listen-addr", "127.0.0.1", "--port", port});
    expect_banner(server, "127.0.0.1:" + port);
    // An address that parses gets this far, unlike a malformed one: the line is printed before the
    // bind is tried. The "Bootstrap node started" text must not follow.
    EXPECT_EQ(server.stdout_line(), "Starting server...");
    const auto error = server.stderr_line();
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, "Error: Cannot listen on /ip4/127.0.0.1/udp/" + port +
                          "/quic-v1: Address already in use");
    EXPECT_EQ(server.wait_exit(), 1);
    EXPECT_EQ(server.stdout_line(1s), std::nullopt);
    // Kept open until the child has exited; closed earlier, the port could be free again when the
    // child binds it.
    close(socket_fd);
}

TEST(ServerProcess, EveryStartHasANewIdentity) {
    std::string peers[2];
    for (auto& peer : peers) {
        // Port 0 again, so that neither start depends on the other having released a port.
        ChildProcess server(server_path, {"--listen-addr", "127.0.0.1", "--port", "0"});
        peer = expect_banner(server, "127.0.0.1:0");
    }
    EXPECT_NE(peers[0], peers[1]);
}

TEST(ServerProcess, BadPortIsAUsageErrorBeforeAnyOutput) {
    // The values lie just above the range, below it, outside decimal notation, or are empty.
    for (const std::string port : {"65536", "-1", "port", "0x50", ""}) {
        ChildProcess server(server_path, {"--port", port});
        // Status 2 marks a usage error, while a node that cannot listen ends with 1. Parsing comes
        // before the banner, so standard output stays empty.
        EXPECT_EQ(server.wait_exit(), 2) << port;
        EXPECT_EQ(server.stdout_line(1s), std::nullopt) << port;
        const auto error = server.stderr_line();
        ASSERT_TRUE(error) << port;
        // Usage errors begin with a small "error: ", failures to listen with "Error: ".
        EXPECT_TRUE(error->starts_with("error: ")) << *error;
    }
}

TEST(ServerProcess, HelpPrintsAboutAndOptions) {
    ChildProcess server(server_path, {"--help"});
    EXPECT_EQ(server.stdout_line(),
              "Simple Kademlia Bootstrap Node - Acts as a bootstrap node for the DHT network");
    // Only the first line is compared whole; the option may stand on any later line, so the layout
    // of the help can change.
    EXPECT_TRUE(server.wait_for_stdout("--listen-addr LISTEN_ADDR"));
    EXPECT_EQ(server.wait_exit(), 0);
}

}  // namespace
