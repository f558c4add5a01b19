/*
 * Passes argument lists to parse_args and checks what comes back, with no node started. The result
 * holds either an Args, for a command line to run with, or an ExitWith carrying a process status.
 * Two fresh string streams stand in for standard output and standard error, so the tests can also
 * check which of them was written to: neither for accepted arguments, only err for usage errors,
 * only out is looked at for help. The tests share no state and can run in any order.
 */
#include "varnel/server.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace varnel::server {
namespace {

TEST(ServerArgs, DefaultsAndValues) {
    // The arguments come without a program name: the empty list in the first row is a full command
    // line and yields both defaults. Ports 0 and 65535 are the two ends of the accepted range, and
    // both spellings, "--port N" and "--port=N", must work.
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
        // Has to stop the test on failure, as std::get below would throw on the other alternative;
        // the parser's own error text is printed as the reason.
        ASSERT_TRUE(std::holds_alternative<Args>(parsed)) << err.str();
        EXPECT_EQ(std::get<Args>(parsed).listen_addr, c.listen_addr);
        EXPECT_EQ(std::get<Args>(parsed).port, c.port);
        EXPECT_EQ(out.str(), "");
        EXPECT_EQ(err.str(), "");
    }
}

// Bad command lines: each is a usage error (status 2, nothing on standard output) whose text
// names the option and its value as the help shows them.
TEST(ServerArgs, UsageErrorsNameTheOptionAndExitWithTwo) {
    // An option is never taken as the value of the one before it: "--port --help" reports a
    // missing PORT and shows no help, while "-1" counts as a value and fails the range check.
    // "--port=" counts as missing, but a separate empty argument is a bad number. A repeat is
    // refused even if both values are equal, and of several stray arguments the first is named.
    const struct {
        std::vector<std::string> arguments;
        std::string error;
    } cases[] = {
        {{"--port"}, "--port: PORT is missing"},
        {{"--port="}, "--port: PORT is missing"},
        {{"--port", "--listen-addr", "127.0.0.1"}, "--port: PORT is missing"},
        {{"--listen-addr", "--port=4001"}, "--listen-addr: LISTEN_ADDR is missing"},
        {{"--port", "--help"}, "--port: PORT is missing"},
        {{"--listen-addr"}, "--listen-addr: LISTEN_ADDR is missing"},
        {{"--port", "1", "--port", "2"}, "--port: given 2 times, it takes one PORT"},
        {{"--port=1", "--listen-addr", "a", "--port", "1"},
         "--port: given 2 times, it takes one PORT"},
        {{"--listen-addr", "a", "--listen-addr=b"},
         "--listen-addr: given 2 times, it takes one LISTEN_ADDR"},
        {{"--port", "65536"}, "--port: '65536' is not a decimal number from 0 to 65535"},
        {{"--port", "-1"}, "--port: '-1' is not a decimal number from 0 to 65535"},
        {{"--port", "0x10"}, "--port: '0x10' is not a decimal number from 0 to 65535"},
        {{"--port", "+5"}, "--port: '+5' is not a decimal number from 0 to 65535"},
        {{"--port", "80 "}, "--port: '80 ' is not a decimal number from 0 to 65535"},
        {{"--port", ""}, "--port: '' is not a decimal number from 0 to 65535"},
        {{"-p", "5"}, "unknown option '-p'"},
        {{"--verbose"}, "unknown option '--verbose'"},
        {{"extra"}, "unexpected argument 'extra'"},
        {{"--port", "1", "extra", "more"}, "unexpected argument 'extra'"},
    };
    for (const auto& c : cases) {
        std::ostringstream out, err;
        const ParsedArgs parsed = parse_args(c.arguments, out, err);
        ASSERT_TRUE(std::holds_alternative<ExitWith>(parsed)) << c.error;
        EXPECT_EQ(std::get<ExitWith>(parsed).status, 2);
        EXPECT_EQ(out.str(), "");
        // The whole text is compared, so a change to the usage lines breaks every row.
        EXPECT_EQ(err.str(),
                  "error: " + c.error +
                      "\n\nUsage: server [OPTIONS]\n\nFor more information, try '--help'.\n");
    }
}

TEST(ServerArgs, HelpNamesTheOptions) {
    // The flag is a std::string because it is compared with "--help" below; two char pointers
    // would compare addresses.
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
        // The long form says what the address must be.
        EXPECT_EQ(help.find("An IPv4 address in dotted form") != std::string::npos,
                  flag == "--help")
            << help;
    }
}

}  // namespace
}  // namespace varnel::server
