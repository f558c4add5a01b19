#include "varnel/server.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace varnel::server {
namespace {

TEST(ServerArgs, DefaultsAndValues) {
    const struct {
        std::vector<std::string> arguments;
        std::string listen_addr;
        std::uint16_t port;
    } cases[] = {
        {{}, "0.0.0.0", 51820},
        {{"--port", "0"}, "0.0.0.0", 0},
        {{"--port=65535"}, "0.0.0.0", 65535},
        {{"--listen-addr", "127.0.0.1", "--port", "4001"}, "127.0.0.1", 4001},
        // The address is not checked here: a host name fails later, as a multiaddr.
        {{"--listen-addr", "example.com"}, "example.com", 51820},
    };
    for (const auto& c : cases) {
        std::ostringstream out, err;
        const ParsedArgs parsed = parse_args(c.arguments, out, err);
        ASSERT_TRUE(std::holds_alternative<Args>(parsed)) << err.str();
        EXPECT_EQ(std::get<Args>(parsed).listen_addr, c.listen_addr);
        EXPECT_EQ(std::get<Args>(parsed).port, c.port);
        EXPECT_EQ(out.str(), "");
        EXPECT_EQ(err.str(), "");
    }
}

TEST(ServerArgs, UsageErrorsExitWithTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {"--port", "65536"}, {"--port", "-1"}, {"--port", "0x10"}, {"--port", "+5"},
        {"--port", ""},      {"--port"},       {"-p", "5"},        {"--verbose"},
        {"extra"},           {"--port", "80 "},
    };
    for (const auto& arguments : cases) {
        std::ostringstream out, err;
        const ParsedArgs parsed = parse_args(arguments, out, err);
        ASSERT_TRUE(std::holds_alternative<ExitWith>(parsed)) << arguments.back();
        EXPECT_EQ(std::get<ExitWith>(parsed).status, 2);
        EXPECT_EQ(out.str(), "");
        EXPECT_NE(err.str(), "");
    }
}

TEST(ServerArgs, HelpNamesTheOptions) {
    for (const std::string flag : {"--help", "-h"}) {
        std::ostringstream out, err;
        const ParsedArgs parsed = parse_args({flag}, out, err);
        ASSERT_TRUE(std::holds_alternative<ExitWith>(parsed));
        EXPECT_EQ(std::get<ExitWith>(parsed).status, 0);
        const std::string help = out.str();
        for (const char* text :
             {"Simple Kademlia Bootstrap Node - Acts as a bootstrap node for the DHT network",
              "--listen-addr LISTEN_ADDR", "Listen address (default: 0.0.0.0)", "--port PORT",
              "Listen port (default: 51820)"}) {
            EXPECT_NE(help.find(text), std::string::npos) << text << " in\n" << help;
        }
    }
}

}  // namespace
}  // namespace varnel::server
