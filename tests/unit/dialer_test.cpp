// The dialer role's definitions: its options, the prompt command it sends, how it reads the
// answer, and how it picks a target from a shard registry.
#include "varnel/dialer.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "p2p/core/identity.hpp"
#include "varnel/command_protocol.hpp"
#include "varnel/kademlia_shard_discovery.hpp"
#include "varnel/node_driver.hpp"
#include "varnel/utf8.hpp"

namespace varnel::dialer {
namespace {

// What one parse_args call returned, kept with everything it wrote to its two streams, so a test
// can check status and messages together.
struct Parsed {
    ParsedArgs result;
    std::string out, err;
};

// Gives parse_args string streams in place of the process's own. The list holds options only, with
// no program name in front, so an empty list means no options at all.
Parsed parse(const std::vector<std::string>& arguments) {
    std::ostringstream out, err;
    auto result = parse_args(arguments, out, err);
    return {std::move(result), out.str(), err.str()};
}

// For argument lists that must parse. The EXPECT does not stop the test, so on a list that ends in
// ExitWith it first reports the error text, then std::get throws std::bad_variant_access and the
// test fails there.
Args parsed_args(const std::vector<std::string>& arguments) {
    auto parsed = parse(arguments);
    EXPECT_TRUE(std::holds_alternative<Args>(parsed.result)) << parsed.err;
    return std::get<Args>(parsed.result);
}

// A well-formed peer id, new on each run, because --to-peer refuses text that is not one.
const std::string some_peer = p2p::Keypair::generate_ed25519().peer_id().to_base58();

TEST(DialerArgs, DefaultsWithNoOptions) {
    const Args args = parsed_args({});
    EXPECT_EQ(args.bootstrap, node::default_bootstrap);
    EXPECT_EQ(args.namespace_, "simple-chat");
    EXPECT_EQ(args.model_name, "llama-8b");
    EXPECT_EQ(args.model_path, "models_cache/mistral-7b-instruct-v0.2.Q4_K_M.gguf");
    EXPECT_EQ(args.prompt_timeout_seconds, 60u);
    // Options without a default stay empty, which lets prompt_command tell "not given" from a
    // value and leave them out.
    EXPECT_FALSE(args.prompt);
    EXPECT_FALSE(args.to_peer);
    EXPECT_FALSE(args.max_tokens);
    EXPECT_FALSE(args.temperature);
    EXPECT_FALSE(args.target_addr);
}

TEST(DialerArgs, EveryOptionTakesItsValue) {
    const Args args = parsed_args({"--bootstrap",
                                   "/ip4/10.0.0.1/udp/4001/quic-v1",
                                   "--namespace",
                                   "n",
                                   "--prompt",
                                   "Why?",
                                   "--to-peer",
                                   some_peer,
                                   "--model-name",
                                   "m",
                                   "--model-path",
                                   "/tmp/m.gguf",
                                   "--max-tokens",
                                   "18446744073709551615",
                                   "--temperature",
                                   "0.7",
                                   "--prompt-timeout-seconds",
                                   "0",
                                   "--target-addr",
                                   "/ip4/127.0.0.1/udp/40001/quic-v1"});
    EXPECT_EQ(args.bootstrap, "/ip4/10.0.0.1/udp/4001/quic-v1");
    EXPECT_EQ(args.namespace_, "n");
    EXPECT_EQ(args.prompt, "Why?");
    EXPECT_EQ(args.to_peer, some_peer);
    EXPECT_EQ(args.model_name, "m");
    EXPECT_EQ(args.model_path, "/tmp/m.gguf");
    // 2^64 - 1, the largest value that fits; one more is among the refused values below.
    EXPECT_EQ(args.max_tokens, 18446744073709551615ull);
    EXPECT_EQ(args.temperature, 0.7);
    EXPECT_EQ(args.prompt_timeout_seconds, 0u);
    EXPECT_EQ(args.target_addr, "/ip4/127.0.0.1/udp/40001/quic-v1");
}

TEST(DialerArgs, TemperatureInDecimalOrExponentForm) {
    for (const std::string text : {"0.7", "7e-1", "0.70", "7E-1"}) {
        // The comparison is exact: every spelling must give the double nearest 0.7. Working out 7
        // * 0.1 in doubles gives 0.7000000000000001 and would fail.
        EXPECT_EQ(parsed_args({"--temperature", text}).temperature, 0.7) << text;
    }
    EXPECT_EQ(parsed_args({"--max-tokens", "010"}).max_tokens, 10u);  // decimal, not octal
}

TEST(DialerArgs, BadValuesAreUsageErrors) {
    // Each list has a single fault: a sign, a fraction, 2^64, a hex prefix, a word, a host:port
    // pair where a multiaddr belongs, a missing value, an unknown option. C's strtod would take
    // both "nan" and "0x1p-1" (0.5), so the temperature needs a stricter check than that.
    const std::vector<std::vector<std::string>> cases = {
        {"--max-tokens", "-1"},
        {"--max-tokens", "1.5"},
        {"--max-tokens", "18446744073709551616"},
        {"--max-tokens", "0x10"},
        {"--prompt-timeout-seconds", "1.5"},
        {"--prompt-timeout-seconds", "-5"},
        {"--prompt-timeout-seconds", "soon"},
        {"--temperature", "warm"},
        {"--temperature", "nan"},
        {"--temperature", "0x1p-1"},
        {"--to-peer", "not-a-peer"},
        {"--target-addr", "127.0.0.1:40001"},
        {"--prompt"},
        {"--port", "1"},
    };
    for (const auto& arguments : cases) {
        const auto parsed = parse(arguments);
        // Must stop the test on failure, since std::get below would throw on parsed Args.
        ASSERT_TRUE(std::holds_alternative<ExitWith>(parsed.result)) << arguments[0];
        EXPECT_EQ(std::get<ExitWith>(parsed.result).status, 2) << arguments[0];
        EXPECT_TRUE(parsed.err.starts_with("error: ")) << parsed.err;
        // The message goes to the error stream alone, so a caller reading standard output never
        // takes it for an answer.
        EXPECT_TRUE(parsed.out.empty()) << arguments[0];
    }
}

TEST(DialerArgs, HelpShowsTheTextsAsTheyStand) {
    const auto short_help = parse({"-h"});
    ASSERT_TRUE(std::holds_alternative<ExitWith>(short_help.result));
    EXPECT_EQ(std::get<ExitWith>(short_help.result).status, 0);
    EXPECT_TRUE(short_help.out.starts_with(
        "Simple Kademlia Dialer - Discovers peers via DHT and connects"));
    // The description and its example must stand on one line with a single space between them;
    // wrapping the help text there would break this.
    EXPECT_NE(
        short_help.out.find("before sending the prompt Example: /ip4/127.0.0.1/udp/40001/quic-v1"),
        std::string::npos);
    // The long text for the bootstrap option is what tells --help from -h.
    EXPECT_EQ(short_help.out.find(node::bootstrap_long_help), std::string::npos);
    EXPECT_NE(parse({"--help"}).out.find(node::bootstrap_long_help), std::string::npos);
}

TEST(DialerPrompt, CommandCarriesThePromptAndTheGivenOptionsOnly) {
    Args args = parsed_args({"--prompt", "Name a colour", "--model-name", "tiny"});
    // The sender and target are taken as they are given; "me" and "you" are not peer ids.
    const Command plain = prompt_command(args, "me", "you");
    EXPECT_EQ(plain.command, "EXECUTE_TASK");
    EXPECT_EQ(plain.from, "me");
    EXPECT_EQ(plain.to, "you");
    EXPECT_TRUE(plain.request_id.starts_with("req-"));
    EXPECT_EQ(plain.params.at("task_type"), "ai_inference");
    EXPECT_EQ(plain.params.at("input_data"), "Name a colour");
    EXPECT_EQ(plain.params.at("model_name"), "tiny");
    EXPECT_EQ(plain.params.at("model_path"), std::string(default_model_path));
    // The key is absent, not present with a null value.
    EXPECT_FALSE(plain.params.contains("max_tokens"));
    EXPECT_FALSE(plain.params.contains("temperature"));

    args = parsed_args({"--prompt", "p", "--max-tokens", "32", "--temperature", "0.25"});
    const Command full = prompt_command(args, "me", "you");
    EXPECT_EQ(full.params.at("max_tokens"), 32u);
    // The JSON library compares numbers across kinds, so 32.0 would pass the line above; this pins
    // the value as an unsigned integer.
    EXPECT_TRUE(full.params.at("max_tokens").is_number_unsigned());
    EXPECT_EQ(full.params.at("temperature"), 0.25);
}

TEST(DialerPrompt, AnswersAndWhatTheyMean) {
    // Plays the peer: turns a response into the text that arrives as a message.
    auto response_text = [](CommandResponse response) { return *response.to_json(); };
    const CommandResponse success = CommandResponse::make_success(
        "EXECUTE_TASK", "req-1", "them", "me", {{"output", "Blue.\n"}, {"tokens_used", 2}});
    const CommandResponse failure =
        CommandResponse::make_error("EXECUTE_TASK", "req-1", "them", "me", "Model file not found");
    // A copy of the failure with only the status changed, so the two cases below quote the same
    // message and differ in the words before it.
    CommandResponse timed_out = failure;
    timed_out.status = ResponseStatus::Timeout;
    const CommandResponse no_output =
        CommandResponse::make_success("EXECUTE_TASK", "req-1", "them", "me", {{"output", 42}});

    const struct {
        std::string message;
        std::expected<std::string, std::string> meaning;
    } cases[] = {
        {response_text(success), "Blue.\n"},
        {response_text(failure), std::unexpected("error: \"Model file not found\"")},
        {response_text(timed_out),
         std::unexpected("the peer's run timed out: \"Model file not found\"")},
        {response_text(no_output), std::unexpected("the answer holds no output text: \"" +
                                                   escaped_text(response_text(no_output)) + "\"")},
        {"Not a command\x1b[2J",
         std::unexpected("the answer is not a command response: \"Not a command\\u{1b}[2J\"")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(prompt_answer(JsonMessage{"them", c.message, 1, std::nullopt}), c.meaning)
            << c.message;
    }
}

TEST(DialerPrompt, TimeoutIsTheOptionsSecondsUpToAYear) {
    EXPECT_EQ(prompt_timeout(0), std::chrono::milliseconds(0));
    EXPECT_EQ(prompt_timeout(60), std::chrono::milliseconds(60000));
    // The cap is 8760 hours, or 31,536,000 s. Without it, 2^64 - 1 seconds times 1000 would
    // overflow a 64-bit count of milliseconds.
    EXPECT_EQ(prompt_timeout(18446744073709551615ull), std::chrono::hours(24 * 365));
}

TEST(DialerTarget, EntryNodeOfTheRegistryOrWhyNone) {
    auto discovery = KademliaShardDiscovery::create("llama-cluster");
    const auto empty = entry_target(discovery);
    ASSERT_FALSE(empty);
    EXPECT_TRUE(empty.error().starts_with(
        "No reachable target: the shard registry of cluster llama-cluster has no entry node"))
        << empty.error();

    const std::string weak = p2p::Keypair::generate_ed25519().peer_id().to_base58();
    const std::string strong = p2p::Keypair::generate_ed25519().peer_id().to_base58();
    // Shard 0 of 2 in a model of 32 layers; both replicas announce the same shard and differ in
    // peer, address and capabilities.
    auto first =
        *ShardAnnouncement::create(weak, 0, 2, 32, "/ip4/127.0.0.1/udp/40001/quic-v1", "llama-8b");
    auto second = *ShardAnnouncement::create(strong, 0, 2, 32, "/ip4/127.0.0.1/udp/40002/quic-v1",
                                             "llama-8b");
    // The capabilities must decide the choice. The stronger node is added second, so taking the
    // first replica found would fail.
    first.capabilities.cpu_cores = 1;
    second.capabilities.cpu_cores = 64;
    second.capabilities.shard_loaded = true;
    discovery.add_shard(first);
    discovery.add_shard(second);
    // A third announcement, but for shard 1: the reason must still say "best of 2", as only
    // replicas of shard 0 can be the entry node.
    discovery.add_shard(
        *ShardAnnouncement::create(weak, 1, 2, 32, "/ip4/127.0.0.1/udp/40001/quic-v1", "llama-8b"));

    const auto chosen = entry_target(discovery);
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(chosen->peer_id, strong);
    EXPECT_EQ(chosen->multiaddr, "/ip4/127.0.0.1/udp/40002/quic-v1");
    // The prefix ends before the score's digits, so the scoring can be tuned without changing this
    // test.
    EXPECT_TRUE(chosen->reason.starts_with(
        "entry node of cluster llama-cluster: best of 2 replica(s) of shard 0 (score "))
        << chosen->reason;
    // 32 layers over 2 shards make 16 each, so shard 0 covers 0 up to, but not including, 16.
    EXPECT_NE(chosen->reason.find("layers 0-16 of model \"llama-8b\""), std::string::npos)
        << chosen->reason;
}

}  // namespace
}  // namespace varnel::dialer
