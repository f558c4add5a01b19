/*
 * Exercises a registry of announcements that say which peer serves which slice of a model's
 * layers, along with the JSON, environment settings, DHT keys and SipHash routing numbers around
 * it. Announcements are built with a timestamp relative to a fixed `now`, and the registries used
 * for queries get a clock returning that same `now`, so an age in seconds decides what counts as
 * fresh. They enter a registry directly through add_shard or as encoded bytes through
 * process_shard_record, and the tests then read back the pipeline, the replicas and the chosen
 * nodes. The order of insertion matters, because equal scores go to the replica stored later. The
 * process environment is the state shared between tests, so the fixture clears it around each one.
 */
#include "varnel/kademlia_shard_discovery.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <bit>
#include <cstdlib>
#include <limits>
#include <string>

#include "varnel/console.hpp"
#include "varnel/json.hpp"
#include "varnel/unix_time.hpp"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using varnel::KademliaShardDiscovery;
using varnel::OptimizationPriority;
using varnel::QuantizationType;
using varnel::ShardAnnouncement;
using varnel::ShardCapabilities;
namespace dht_keys = varnel::dht_keys;

constexpr std::uint64_t now = 1'700'000'000;
// The weights a new registry starts with, as RegistryStartsEmpty checks, so scores computed with
// them match the ones a registry computes for its own replicas. The expected scores in the tables
// below are worked out from these numbers and must change with them.
const varnel::NodeWeights registry_weights{0.15, 0.15, 0.05, 0.2, 0.2, 0.25};

// A variable that a test sets must be listed here. Otherwise its value stays in the process and
// changes what later tests detect.
const char* const env_names[] = {"NODE_GPU_MEMORY_MB", "NODE_GPU_COMPUTE_UNITS", "LLAMA_SHARD_ID",
                                 "LLAMA_TOTAL_SHARDS", "LLAMA_TOTAL_LAYERS",     "LLAMA_MODEL_NAME",
                                 "LLAMA_QUANTIZATION", "LLAMA_MODEL_PARAMS_B"};

// Clears the variables that detection and from_env read, before and after each test.
class ShardDiscoveryTest : public ::testing::Test {
  protected:
    void SetUp() override { clear_env(); }
    void TearDown() override { clear_env(); }
    static void clear_env() {
        for (const char* name : env_names) unsetenv(name);
    }
};

// An announcement of `shard` of `total` (32 layers) by `peer`, `age` seconds old at `now`, on
// an 8-processor machine without accelerator.
ShardAnnouncement announcement(std::string peer, std::uint32_t shard, std::uint32_t total,
                               std::uint64_t age = 0) {
    // `total` must be at least 1, since create returns nothing for a total of 0. The layers follow
    // from the split: shard 1 of 4 gets layers 8 to 16, and the last shard also gets the output
    // flag.
    auto a = ShardAnnouncement::create(std::move(peer), shard, total, 32,
                                       "/ip4/127.0.0.1/udp/4001/quic-v1", "llama-8b");
    EXPECT_TRUE(a.has_value());
    // Detection reports the processor count of the machine running the test. A fixed 8 makes the
    // capability score 0.65 everywhere.
    a->capabilities.cpu_cores = 8;
    a->timestamp = now - age;
    return *a;
}

// Builds a registry named "test" whose time stands still at `now`. Without `expected` the shard
// count stays unknown, which is a different state from a count of 0: exit and completeness are
// then decided differently, as EntryAndExit shows.
KademliaShardDiscovery registry_at_now(std::optional<std::uint32_t> expected = std::nullopt) {
    auto r = expected ? KademliaShardDiscovery::with_expected_shards("test", *expected)
                      : KademliaShardDiscovery::create("test");
    r.set_clock([] { return now; });
    return r;
}

// Keeps the order of `nodes`, so a comparison with a literal list checks the pipeline's order as
// well as its contents.
std::vector<std::uint32_t> shard_ids(const std::vector<const ShardAnnouncement*>& nodes) {
    std::vector<std::uint32_t> ids;
    for (const auto* n : nodes) ids.push_back(n->shard_id);
    return ids;
}

// ---- records ----

TEST_F(ShardDiscoveryTest, CapabilityDetectionAndScore) {
    // A null `memory` or `units` leaves that variable unset, which differs from setting it to "0":
    // a declared 0 MB still marks the accelerator as available.
    struct Case {
        const char* name;
        const char* memory;
        const char* units;
        bool available;
        std::uint64_t memory_mb;
        std::uint32_t compute_units;
        double score;
    };
    // The memory variable decides whether there is an accelerator at all. If it is absent or not
    // wholly a number, as in "24576MB", the units variable is ignored and units stay 0. With valid
    // memory, missing units become 5000. The accelerator in the second row adds 0.2125 to the base
    // of 0.65, while one with 0 MB adds nothing.
    const Case cases[] = {
        {"no accelerator", nullptr, nullptr, false, 0, 0, 0.65},
        {"24576 MB, 5000 units", "24576", "5000", true, 24576, 5000, 0.8625},
        {"units default to 5000", "24576", nullptr, true, 24576, 5000, 0.8625},
        {"declared 0 MB: available, no term", "0", "9", true, 0, 9, 0.65},
        {"not a number", "24576MB", "5000", false, 0, 0, 0.65},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one process environment, so without this the memory set by one row would
        // still be there for a later row that leaves it unset.
        clear_env();
        if (c.memory) setenv("NODE_GPU_MEMORY_MB", c.memory, 1);
        if (c.units) setenv("NODE_GPU_COMPUTE_UNITS", c.units, 1);
        auto caps = ShardCapabilities::detect();
        EXPECT_EQ(caps.cpu_cores, varnel::logical_processor_count());
        EXPECT_EQ(caps.memory_total_mb, 16384u);
        EXPECT_EQ(caps.memory_available_mb, 8192u);
        EXPECT_EQ(caps.max_concurrent, 4u);
        EXPECT_EQ(caps.reputation, 1.0);
        EXPECT_EQ(caps.gpu_available, c.available);
        EXPECT_EQ(caps.gpu_memory_mb, c.memory_mb);
        EXPECT_EQ(caps.gpu_compute_units, c.compute_units);
        // The detected count was compared above, and the score depends on it, so it is replaced by
        // 8 before scoring to get the same result on any machine.
        caps.cpu_cores = 8;
        EXPECT_NEAR(caps.calculate_score(registry_weights), c.score, 1e-12);
    }
}

// Changes one input at a time from the 0.65 base, so each expected score isolates one term.
TEST_F(ShardDiscoveryTest, ScoreLoadTerms) {
    auto caps = ShardCapabilities::detect();
    caps.cpu_cores = 8;
    struct Case {
        const char* name;
        void (*change)(ShardCapabilities&);
        double score;
    };
    // Free slots are worth up to 0.1: 2 busy of 4 costs 0.05, and 1 busy of 0 counts as 1 of 1,
    // costing the full 0.1. A loaded shard adds 0.1. The detected memory is half free and
    // contributes 0.075, so with both memory figures at 0 the score falls to 0.575 instead of
    // dividing by zero.
    const Case cases[] = {
        {"half the slots busy", [](ShardCapabilities& c) { c.active_requests = 2; }, 0.60},
        {"loaded shard", [](ShardCapabilities& c) { c.shard_loaded = true; }, 0.75},
        {"0 slots counts as 1",
         [](ShardCapabilities& c) {
             c.max_concurrent = 0;
             c.active_requests = 1;
         },
         0.55},
        {"0 memory counts as 1",
         [](ShardCapabilities& c) {
             c.memory_total_mb = 0;
             c.memory_available_mb = 0;
         },
         0.575},
        {"disk weight unused", [](ShardCapabilities&) {}, 0.65},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Works on a copy, so that one row's change does not carry over into the next.
        auto changed = caps;
        c.change(changed);
        auto weights = registry_weights;
        weights.disk_weight = 100.0;  // never part of this score
        EXPECT_NEAR(changed.calculate_score(weights), c.score, 1e-12);
    }
}

// Each shard gets total_layers / total_shards layers, rounded down, starting at shard times that
// size, and the last shard runs on to the final layer.
TEST_F(ShardDiscoveryTest, LayerSplits) {
    struct Case {
        std::uint32_t shard, total_shards, total_layers;
        std::uint32_t start, end;
        bool embeddings, output;
    };
    // With 30 layers on 4 shards the size is 7, so shard 2 covers 14 to 21 and shard 3 takes the
    // rest, 21 to 30. With 3 layers on 4 shards the size is 0: the first shards are empty and
    // shard 3 holds all three. A shard number beyond the count is not refused or clamped, so shard
    // 5 of 4 gets 40 to 48 and no output flag. The embeddings flag depends on shard 0, even when
    // its range is empty.
    const Case cases[] = {
        {0, 4, 32, 0, 8, true, false},   {1, 4, 32, 8, 16, false, false},
        {3, 4, 32, 24, 32, false, true}, {0, 4, 30, 0, 7, true, false},
        {1, 4, 30, 7, 14, false, false}, {2, 4, 30, 14, 21, false, false},
        {3, 4, 30, 21, 30, false, true}, {0, 1, 32, 0, 32, true, true},
        {0, 4, 3, 0, 0, true, false},    {2, 4, 3, 0, 0, false, false},
        {3, 4, 3, 0, 3, false, true},    {5, 4, 32, 40, 48, false, false},  // past the model
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(
            fmt::format("shard {} of {}, {} layers", c.shard, c.total_shards, c.total_layers));
        const auto a = ShardAnnouncement::create("peer", c.shard, c.total_shards, c.total_layers,
                                                 "/ip4/1.2.3.4/tcp/1", "m");
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(a->layer_start, c.start);
        EXPECT_EQ(a->layer_end, c.end);
        EXPECT_EQ(a->num_layers, c.end - c.start);
        EXPECT_EQ(a->has_embeddings, c.embeddings);
        EXPECT_EQ(a->has_output, c.output);
        EXPECT_EQ(a->total_shards, c.total_shards);
        EXPECT_EQ(a->version, 2u);
        EXPECT_EQ(a->quantization, QuantizationType::FP16);
        EXPECT_EQ(a->model_params_billions, 7.0f);
        EXPECT_FALSE(a->capabilities.shard_loaded);
    }
    // No shards: no split, and no division by zero.
    EXPECT_FALSE(ShardAnnouncement::create("peer", 0, 0, 32, "a", "m").has_value());
}

// The shard id is the one required setting: absent or unreadable, there is no announcement. The
// other variables fall back to 4 shards, 32 layers, "llama-8b", FP16 and 7.0 when they are absent,
// and the numbers and the quantization also do so when they cannot be parsed.
TEST_F(ShardDiscoveryTest, FromEnv) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> env;
        bool made;
        // The defaults from here on let a row that expects no announcement end after `made`.
        std::uint32_t shard = 0, total = 0, start = 0, end = 0;
        const char* model = "";
        QuantizationType quantization = QuantizationType::FP16;
        float params = 0.0f;
    };
    // A leading plus is accepted in a number, and the model name keeps its surrounding spaces. The
    // quantization is found inside a file name such as "model.Q4_K_M.gguf", but a bare "q4" is not
    // enough and gives FP16. A shard count of "0" does parse, so it is not replaced by the default
    // of 4, and the split then refuses it.
    const Case cases[] = {
        {"no shard id", {}, false},
        {"shard id not a number", {{"LLAMA_SHARD_ID", "one"}}, false},
        {"shard id not UTF-8", {{"LLAMA_SHARD_ID", "\xFF"}}, false},
        {"defaults",
         {{"LLAMA_SHARD_ID", "2"}},
         true,
         2,
         4,
         16,
         24,
         "llama-8b",
         QuantizationType::FP16,
         7.0f},
        {"all set",
         {{"LLAMA_SHARD_ID", "+1"},
          {"LLAMA_TOTAL_SHARDS", "2"},
          {"LLAMA_TOTAL_LAYERS", "30"},
          {"LLAMA_MODEL_NAME", " Mistral 7B "},
          {"LLAMA_QUANTIZATION", "model.Q4_K_M.gguf"},
          {"LLAMA_MODEL_PARAMS_B", "13.5"}},
         true,
         1,
         2,
         15,
         30,
         " Mistral 7B ",
         QuantizationType::Q4_K_M,
         13.5f},
        {"unparsable values fall back",
         {{"LLAMA_SHARD_ID", "0"},
          {"LLAMA_TOTAL_SHARDS", "four"},
          {"LLAMA_TOTAL_LAYERS", "-1"},
          {"LLAMA_QUANTIZATION", "q4"},
          {"LLAMA_MODEL_PARAMS_B", "7B"}},
         true,
         0,
         4,
         0,
         8,
         "llama-8b",
         QuantizationType::FP16,
         7.0f},
        {"a shard count of 0 is refused",
         {{"LLAMA_SHARD_ID", "0"}, {"LLAMA_TOTAL_SHARDS", "0"}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A row lists only the variables it needs, so those of the row before, such as its layer
        // count, must be gone first.
        clear_env();
        for (const auto& [name, value] : c.env) setenv(name, value, 1);
        const auto a = ShardAnnouncement::from_env("12D3KooWPeer", "/ip4/1.2.3.4/udp/9/quic-v1");
        ASSERT_EQ(a.has_value(), c.made);
        if (!a) continue;
        EXPECT_EQ(a->peer_id, "12D3KooWPeer");
        EXPECT_EQ(a->multiaddr, "/ip4/1.2.3.4/udp/9/quic-v1");
        EXPECT_EQ(a->shard_id, c.shard);
        EXPECT_EQ(a->total_shards, c.total);
        EXPECT_EQ(a->layer_start, c.start);
        EXPECT_EQ(a->layer_end, c.end);
        EXPECT_EQ(a->model_name, c.model);
        EXPECT_EQ(a->quantization, c.quantization);
        EXPECT_EQ(a->model_params_billions, c.params);
    }
}

// A record is fresh while its age is strictly below max_age: 299 seconds passes a limit of 300,
// and 300 does not. A timestamp ahead of the clock counts as age 0 instead of wrapping around to a
// huge unsigned age, so it passes a limit of 1 but not a limit of 0.
TEST_F(ShardDiscoveryTest, Freshness) {
    auto a = announcement("p", 0, 1);
    struct Case {
        std::uint64_t timestamp, max_age;
        bool fresh;
    };
    const Case cases[] = {
        {now - 299, 300, true}, {now - 300, 300, false}, {now + 1000, 1, true},
        {now + 1000, 0, false}, {now, 0, false},         {now, 1, true},
    };
    for (const auto& c : cases) {
        a.timestamp = c.timestamp;
        EXPECT_EQ(a.is_fresh_at(c.max_age, now), c.fresh) << c.timestamp << " " << c.max_age;
    }
    // is_fresh takes no time and reads the system clock, hence a real timestamp here. The limit of
    // 300 leaves room for a slow run, and a limit of 0 fails at any age, so neither result depends
    // on timing.
    a.timestamp = varnel::unix_seconds_now();
    EXPECT_TRUE(a.is_fresh(300));
    EXPECT_FALSE(a.is_fresh(0));
}

TEST_F(ShardDiscoveryTest, AnnouncementJson) {
    auto a = announcement("12D3KooWA", 1, 4);
    const auto bytes = a.to_bytes();
    ASSERT_TRUE(bytes.has_value());
    const std::string text(bytes->begin(), bytes->end());
    const std::string capabilities_text =
        R"({"cpu_cores":8,"cpu_usage":0.0,"memory_total_mb":16384,"memory_available_mb":8192,)"
        R"("gpu_memory_mb":0,"gpu_compute_units":0,"gpu_usage":0.0,"gpu_available":false,)"
        R"("latency_ms":0.0,"reputation":1.0,"shard_loaded":false,"active_requests":0,)"
        R"("max_concurrent":4})";
    // Compares the complete text, so the order of the keys, the absence of spaces and the ".0" on
    // whole floating-point values are all fixed. Adding, renaming or moving a field changes what
    // peers exchange and fails here.
    EXPECT_EQ(text, R"({"peer_id":"12D3KooWA","shard_id":1,"layer_start":8,"layer_end":16,)"
                    R"("num_layers":8,"has_embeddings":false,"has_output":false,)"
                    R"("multiaddr":"/ip4/127.0.0.1/udp/4001/quic-v1","capabilities":)" +
                        capabilities_text +
                        R"(,"model_name":"llama-8b","total_shards":4,"timestamp":1700000000,)"
                        R"("version":2,"quantization":"FP16","model_params_billions":7.0})");
    // Reading the bytes back must restore every compared field, including the nested capabilities.
    EXPECT_EQ(ShardAnnouncement::from_bytes(*bytes), a);

    // f32 in its own shortest form, not widened to f64 digits.
    a.model_params_billions = 0.1f;
    a.quantization = QuantizationType::Q4_K_M;
    const auto small = a.to_bytes();
    ASSERT_TRUE(small.has_value());
    const std::string small_text(small->begin(), small->end());
    EXPECT_NE(small_text.find(R"("quantization":"Q4_K_M","model_params_billions":0.1})"),
              std::string::npos)
        << small_text;
    EXPECT_EQ(ShardAnnouncement::from_bytes(*small), a);
}

TEST_F(ShardDiscoveryTest, AnnouncementReading) {
    const std::string caps_object =
        R"({"cpu_cores":8,"cpu_usage":0.0,"memory_total_mb":16384,"memory_available_mb":8192,)"
        R"("gpu_memory_mb":0,"gpu_compute_units":0,"gpu_usage":0.0,"gpu_available":false,)"
        R"("latency_ms":0.0,"reputation":1.0,"shard_loaded":false,"active_requests":0,)"
        R"("max_concurrent":4})";
    // Keys reordered, an unknown key, whitespace around: all accepted.
    const std::string reordered =
        R"(  {"model_params_billions":7.0,"quantization":"FP16","version":2,"extra":{"x":[1]},)"
        R"("timestamp":1700000000,"total_shards":4,"model_name":"llama-8b","capabilities":)" +
        caps_object +
        R"(,"multiaddr":"/ip4/127.0.0.1/udp/4001/quic-v1","has_output":false,)"
        R"("has_embeddings":false,"num_layers":8,"layer_end":16,"layer_start":8,"shard_id":1,)"
        R"("peer_id":"12D3KooWA"} )";
    const auto expected = announcement("12D3KooWA", 1, 4);
    // Wraps decoding for the tables below; an empty result means the text was refused as a whole.
    auto read = [](const std::string& text) {
        return ShardAnnouncement::from_bytes(p2p::as_bytes(text));
    };
    EXPECT_EQ(read(reordered), expected);

    // The array form, nested capabilities included.
    const std::string array_form =
        R"(["12D3KooWA",1,8,16,8,false,false,"/ip4/127.0.0.1/udp/4001/quic-v1",)"
        R"([8,0.0,16384,8192,0,0,0.0,false,0.0,1.0,false,0,4],"llama-8b",4,1700000000,2,)"
        R"("FP16",7.0])";
    EXPECT_EQ(read(array_form), expected);
    // The object form of a quantization name.
    auto q_object = reordered;
    // The 6 characters replaced are the name with its two quotes.
    q_object.replace(q_object.find(R"("FP16")"), 6, R"({"Q8_0":null})");
    const auto with_q = read(q_object);
    ASSERT_TRUE(with_q.has_value());
    EXPECT_EQ(with_q->quantization, QuantizationType::Q8_0);

    struct Bad {
        const char* name;
        std::string text;
    };
    // Makes a copy of the valid text with one passage exchanged, so the exchanged passage is what
    // gets a row refused. `from` must occur in the text: if it does not, find returns npos and
    // replace throws, which shows up a row that no longer matches.
    auto replaced = [&](std::string_view from, std::string_view to) {
        std::string t = reordered;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    // Reading is strict about known keys, although unknown ones are skipped: each must appear
    // exactly once with the right type. Integers must be written without a fraction, so 1.0 is
    // refused, and must fit 32 bits, so 4294967296, one past the largest, is refused too. After
    // the value only whitespace may follow.
    const Bad bad[] = {
        {"unknown quantization name", replaced(R"("FP16")", R"("FP8")")},
        {"display text instead of the name", replaced(R"("FP16")", R"("F16")")},
        {"missing key", replaced(R"("model_name":"llama-8b",)", "")},
        {"missing nested key", replaced(R"("max_concurrent":4)", R"("other":4)")},
        {"repeated key", replaced(R"("version":2,)", R"("version":2,"version":2,)")},
        {"wrong type", replaced(R"("shard_id":1)", R"("shard_id":"1")")},
        {"fraction for an integer", replaced(R"("shard_id":1)", R"("shard_id":1.0)")},
        {"negative count", replaced(R"("shard_id":1)", R"("shard_id":-1)")},
        {"past u32", replaced(R"("shard_id":1)", R"("shard_id":4294967296)")},
        {"text after the object", reordered + "x"},
        {"second object", reordered + "{}"},
        {"short array", R"(["12D3KooWA",1,8])"},
        {"not UTF-8", replaced("llama-8b", "llama-\xFF")},
        {"empty", ""},
    };
    for (const auto& b : bad) {
        EXPECT_FALSE(read(b.text).has_value()) << b.name;
    }
}

TEST(DhtKeys, KeysAndShardIds) {
    EXPECT_EQ(dht_keys::cluster_key("c1"), "/llama-cluster/c1");
    EXPECT_EQ(dht_keys::shard_key("c1", 7), "/llama-cluster/c1/shard/7");
    EXPECT_EQ(dht_keys::all_shards_key("c1"), "/llama-cluster/c1/shards");
    EXPECT_EQ(dht_keys::metadata_key("c1"), "/llama-cluster/c1/metadata");
    struct Case {
        const char* key;
        std::optional<std::uint32_t> id;
    };
    // The id is the text after the last slash, or the whole key if it has none, and all of it must
    // be a decimal number. The largest u32, 4294967295, is still an id; one more gives no id
    // rather than a wrapped one, and neither a sign nor a space is skipped.
    const Case cases[] = {
        {"/llama-cluster/c1/shard/7", 7u},
        {"/llama-cluster/c1/shard/4294967295", 4294967295u},
        {"/llama-cluster/c1/shard/", std::nullopt},
        {"/llama-cluster/c1/shards", std::nullopt},
        {"12", 12u},
        {"/x/-1", std::nullopt},
        {"/x/4294967296", std::nullopt},
        {"/x/ 3", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(dht_keys::parse_shard_id(c.key), c.id) << c.key;
}

TEST(SipHash, ReferenceVectors) {
    // SipHash-1-3 of the messages 00, 00 01, … under the all-zero key and the key 00 01 … 0f.
    struct Case {
        bool counting_key;
        std::size_t length;
        std::uint64_t value;
    };
    // SipHash takes its input in words of 8 bytes, and the final word carries the leftover bytes
    // and the length. Lengths 0 to 3 stay within that final word, 8 and 16 leave nothing over, and
    // 15 leaves the most possible, 7 bytes.
    const Case cases[] = {
        {false, 0, 0xd1fba762150c532cULL},  {false, 1, 0x68a914128e01e473ULL},
        {false, 2, 0x010bac45c41e3669ULL},  {false, 3, 0x4d4c9a4a8ef6e0adULL},
        {false, 8, 0xead411e67ebe2eeaULL},  {false, 15, 0xf30eb725bb91c9eaULL},
        {false, 16, 0x8972188433a5c5b7ULL}, {true, 0, 0xabac0158050fc4dcULL},
        {true, 1, 0xc9f49bf37d57ca93ULL},   {true, 2, 0x82cb9b024dc7d44dULL},
    };
    for (const auto& c : cases) {
        std::array<std::uint8_t, 16> key{};
        if (c.counting_key) {
            for (std::uint8_t i = 0; i < 16; ++i) key[i] = i;
        }
        p2p::Bytes message;
        for (std::size_t i = 0; i < c.length; ++i) message.push_back(static_cast<std::uint8_t>(i));
        EXPECT_EQ(varnel::siphash_1_3(key, message), c.value)
            << "length " << c.length << (c.counting_key ? " counting key" : " zero key");
    }
}

TEST(SipHash, XorDistanceAndRoutingDepth) {
    // Despite its name, the value grows as the hashes get more alike. Equal texts give an XOR of
    // 0, whose leading zero count is the full 64, and this holds for empty texts as well.
    EXPECT_EQ(KademliaShardDiscovery::xor_distance("12D3KooWA", "12D3KooWA"), 64u);
    EXPECT_EQ(KademliaShardDiscovery::xor_distance("", ""), 64u);
    // The distance is the leading zero count of the XOR of the texts' hashes (bytes then 0xFF).
    auto hash = [](std::string_view text) {
        p2p::Bytes m(text.begin(), text.end());
        m.push_back(0xFF);
        return varnel::siphash_1_3({}, m);
    };
    for (auto [a, b] :
         {std::pair{"12D3KooWA", "12D3KooWB"}, std::pair{"a", "b"}, std::pair{"", "x"}}) {
        const std::uint64_t x = hash(a) ^ hash(b);
        EXPECT_EQ(KademliaShardDiscovery::xor_distance(a, b),
                  static_cast<std::uint32_t>(std::countl_zero(x)))
            << a << " " << b;
        EXPECT_EQ(KademliaShardDiscovery::xor_distance(a, b),
                  KademliaShardDiscovery::xor_distance(b, a));
    }

    auto r = registry_at_now();
    // Without a local peer id there is nothing to compare with, and any peer gets the fixed depth
    // 80. Once it is known, the depth is 160 minus the leading zero count: 160 - 64 = 96 for the
    // local peer itself, and up to 160 for a peer whose hash differs in the first bit.
    EXPECT_EQ(r.calculate_routing_depth("anyone"), 80u);
    r.set_local_peer_id("12D3KooWSelf");
    EXPECT_EQ(r.calculate_routing_depth("12D3KooWSelf"), 96u);
    const auto depth = r.calculate_routing_depth("12D3KooWOther");
    EXPECT_EQ(depth, 160u - KademliaShardDiscovery::xor_distance("12D3KooWSelf", "12D3KooWOther"));
    EXPECT_GE(depth, 96u);
    EXPECT_LE(depth, 160u);

    // add_shard records the depth of a peer when the local peer id is known.
    r.add_shard(announcement("12D3KooWOther", 0, 1));
    EXPECT_EQ(r.routing_depths().at("12D3KooWOther"), depth);
    // A depth set by hand replaces the computed one for that peer.
    r.update_routing_depth("12D3KooWOther", 7);
    EXPECT_EQ(r.routing_depths().at("12D3KooWOther"), 7u);
    auto anonymous = registry_at_now();
    anonymous.add_shard(announcement("p", 0, 1));
    EXPECT_TRUE(anonymous.routing_depths().empty());
}

// ---- registry ----

TEST_F(ShardDiscoveryTest, RegistryStartsEmpty) {
    const auto r = KademliaShardDiscovery::create("alpha");
    EXPECT_EQ(r.cluster_name(), "alpha");
    EXPECT_EQ(r.stale_timeout_secs(), 300u);
    EXPECT_EQ(r.weights(), registry_weights);
    EXPECT_FALSE(r.expected_shards().has_value());
    EXPECT_FALSE(r.metadata().has_value());
    EXPECT_FALSE(r.local_peer_id().has_value());
    // An unknown shard count is printed as 0, while the accessor above still reports it as absent.
    EXPECT_EQ(
        r.status().to_string(),
        "Pipeline 'alpha': 0/0 shards, 0 replicas, complete: false, entry: false, exit: false");
    EXPECT_EQ(fmt::format("{}", r.status()), r.status().to_string());
    EXPECT_TRUE(r.get_pipeline().empty());
    // A shard nobody has announced gives a null pointer, not an empty list, so callers must check
    // before using the result.
    EXPECT_EQ(r.get_shard_replicas(0), nullptr);
    EXPECT_EQ(r.entry_node(), nullptr);
    EXPECT_EQ(r.exit_node(), nullptr);
    EXPECT_EQ(
        KademliaShardDiscovery::with_expected_shards("beta", 3).status().to_string(),
        "Pipeline 'beta': 0/3 shards, 0 replicas, complete: false, entry: false, exit: false");
    // With a known count and nothing stored, the numbers from 0 up to the count are all missing.
    EXPECT_EQ(KademliaShardDiscovery::with_expected_shards("beta", 3).get_missing_shards(),
              (std::vector<std::uint32_t>{0, 1, 2}));
}

// Follows the choice of the best replica through insertions. The announcements have the same
// capabilities unless a step changes them, so the outcome depends on the order of storing or on
// the one field that was changed.
TEST_F(ShardDiscoveryTest, ReplicasReplacementAndTies) {
    auto r = registry_at_now();
    r.add_shard(announcement("A", 1, 4));
    r.add_shard(announcement("B", 1, 4));
    EXPECT_EQ(r.replica_count(), 2u);
    // Equal scores: the replica stored later wins.
    EXPECT_EQ(r.get_best_node_for_shard(1)->peer_id, "B");

    // The same peer again replaces its replica in place; order and count stay.
    auto again = announcement("A", 1, 4);
    again.multiaddr = "/ip4/10.0.0.1/tcp/1";
    r.add_shard(again);
    EXPECT_EQ(r.replica_count(), 2u);
    const auto* replicas = r.get_shard_replicas(1);
    ASSERT_NE(replicas, nullptr);
    ASSERT_EQ(replicas->size(), 2u);
    EXPECT_EQ((*replicas)[0].peer_id, "A");
    EXPECT_EQ((*replicas)[0].multiaddr, "/ip4/10.0.0.1/tcp/1");
    // This also shows that A was not moved to the end: its score still equals B's, and as the
    // later entry it would have won the tie.
    EXPECT_EQ(r.get_best_node_for_shard(1)->peer_id, "B");

    // A better first replica is kept against a worse later one.
    auto strong = announcement("C", 2, 4);
    strong.capabilities.gpu_available = true;
    strong.capabilities.gpu_memory_mb = 24576;
    r.add_shard(strong);
    r.add_shard(announcement("D", 2, 4));
    EXPECT_EQ(r.get_best_node_for_shard(2)->peer_id, "C");

    // A score that is not a number loses to nothing: the later replica takes over.
    auto broken = announcement("E", 3, 4);
    broken.capabilities.cpu_usage = std::numeric_limits<double>::quiet_NaN();
    r.add_shard(announcement("F", 3, 4));
    r.add_shard(broken);
    // Any comparison with NaN is false, so F cannot hold its place against E, and for the same
    // reason E cannot hold its place against G below.
    EXPECT_EQ(r.get_best_node_for_shard(3)->peer_id, "E");
    r.add_shard(announcement("G", 3, 4));
    EXPECT_EQ(r.get_best_node_for_shard(3)->peer_id, "G");

    // Quantization decides by priority: Speed prefers Q4_0, Quality prefers FP16.
    auto fast = announcement("H", 0, 4);
    fast.quantization = QuantizationType::Q4_0;
    r.add_shard(fast);
    r.add_shard(announcement("I", 0, 4));
    EXPECT_EQ(r.get_best_node_for_shard_with_priority(0, OptimizationPriority::Speed)->peer_id,
              "H");
    EXPECT_EQ(r.get_best_node_for_shard_with_priority(0, OptimizationPriority::Quality)->peer_id,
              "I");
    // The shards were first added in the order 1, 2, 3, 0, so this checks that the pipeline is
    // sorted by number.
    EXPECT_EQ(r.pipeline(), (std::vector<std::uint32_t>{0, 1, 2, 3}));
}

// Each priority mixes the capability score with figures for the quantization, in shares that add
// up to 1. For FP16, Speed gives 0.5 * 0.65 + 0.5 * 0.2 = 0.425 and Memory gives 0.195 + 0.2 +
// 0.15 = 0.545. A score is not capped at 1: Binary has a speed figure of 1.5, which makes 0.325 +
// 0.75 = 1.075 under Speed.
TEST_F(ShardDiscoveryTest, PriorityScores) {
    const auto r = registry_at_now();
    auto a = announcement("p", 0, 4);  // capability score 0.65, FP16
    struct Case {
        OptimizationPriority priority;
        QuantizationType q;
        double score;
    };
    // Widened from float on purpose: 0.999f differs from the double 0.999 by about 1e-8, far more
    // than the tolerance of 1e-12.
    const double fp16_quality = static_cast<double>(0.999f);
    const double q3_quality = static_cast<double>(0.90f);
    const Case cases[] = {
        {OptimizationPriority::Speed, QuantizationType::FP16, 0.5 * 0.65 + 0.5 * 0.2},
        {OptimizationPriority::Quality, QuantizationType::FP16, 0.5 * 0.65 + 0.5 * fp16_quality},
        {OptimizationPriority::Balanced, QuantizationType::FP16,
         0.4 * 0.65 + 0.3 * 0.2 + 0.3 * fp16_quality},
        {OptimizationPriority::Memory, QuantizationType::FP16, 0.3 * 0.65 + 0.4 * 0.5 + 0.3 * 0.5},
        {OptimizationPriority::Speed, QuantizationType::Binary, 0.5 * 0.65 + 0.5 * 1.5},
        {OptimizationPriority::Balanced, QuantizationType::Q3_K_M,
         0.4 * 0.65 + 0.3 * 0.7 + 0.3 * q3_quality},
        {OptimizationPriority::Memory, QuantizationType::Q3_K_M,
         0.3 * 0.65 + 0.4 * (1.0 - static_cast<double>(0.094f)) + 0.3 * 0.5},
    };
    for (const auto& c : cases) {
        a.quantization = c.q;
        EXPECT_NEAR(r.calculate_priority_score(a, c.priority), c.score, 1e-12)
            << static_cast<int>(c.priority) << " " << varnel::to_string(c.q);
    }
}

// Queries judge freshness at the moment they are asked, whereas the stored replicas, their counts
// and the shard list change only when cleanup_stale runs. A shard can therefore be in pipeline()
// and still be reported as missing.
TEST_F(ShardDiscoveryTest, StalenessAtEveryQuery) {
    auto r = registry_at_now(1);
    r.add_shard(announcement("old", 0, 1, 300));
    r.add_shard(announcement("recent", 0, 1, 299));
    EXPECT_EQ(r.get_best_node_for_shard(0)->peer_id, "recent");

    // Time passes without any cleanup: the 299-second one turns stale at the next query.
    std::uint64_t clock = now;
    // The clock holds a reference to the local variable, so assigning to it moves the registry's
    // time without another set_clock call.
    r.set_clock([&clock] { return clock; });
    clock = now + 1;
    EXPECT_EQ(r.get_best_node_for_shard(0), nullptr);
    EXPECT_TRUE(r.get_pipeline().empty());
    EXPECT_EQ(r.entry_node(), nullptr);
    EXPECT_FALSE(r.is_pipeline_complete());
    EXPECT_EQ(r.get_missing_shards(), (std::vector<std::uint32_t>{0}));
    // Still held until cleanup.
    EXPECT_EQ(r.replica_count(), 2u);
    EXPECT_EQ(r.get_shard_replicas(0)->size(), 2u);
    EXPECT_EQ(r.pipeline(), (std::vector<std::uint32_t>{0}));
    EXPECT_EQ(r.status().total_replicas, 2u);

    r.add_shard(announcement("new", 1, 2, 0));
    r.cleanup_stale();
    EXPECT_EQ(r.replica_count(), 1u);
    // Removing the last replica of a shard removes the shard itself, so the lookup gives null
    // again and not an empty list.
    EXPECT_EQ(r.get_shard_replicas(0), nullptr);
    EXPECT_EQ(r.pipeline(), (std::vector<std::uint32_t>{1}));
}

TEST_F(ShardDiscoveryTest, MissingShardsAndCompleteness) {
    auto r = registry_at_now(4);
    // One peer may hold several shards. Replacement applies within a shard, so these three
    // announcements from "p" count as three replicas.
    for (std::uint32_t shard : {0u, 1u, 3u}) r.add_shard(announcement("p", shard, 4));
    EXPECT_EQ(r.get_missing_shards(), (std::vector<std::uint32_t>{2}));
    EXPECT_FALSE(r.is_pipeline_complete());
    EXPECT_EQ(shard_ids(r.get_pipeline()), (std::vector<std::uint32_t>{0, 1, 3}));
    EXPECT_EQ(r.status().to_string(),
              "Pipeline 'test': 3/4 shards, 3 replicas, complete: false, entry: true, exit: true");
    EXPECT_EQ(r.status().missing_shards, (std::vector<std::uint32_t>{2}));

    r.add_shard(announcement("q", 2, 4));
    EXPECT_TRUE(r.get_missing_shards().empty());
    EXPECT_TRUE(r.is_pipeline_complete());
    EXPECT_EQ(r.status().to_string(),
              "Pipeline 'test': 4/4 shards, 4 replicas, complete: true, entry: true, exit: true");
    EXPECT_EQ(r.next_shard(1)->shard_id, 2u);
    EXPECT_EQ(r.previous_shard(1)->shard_id, 0u);
    // Shard 0 has no predecessor, and the largest u32 checked below has no successor. Plain
    // unsigned arithmetic would wrap, and adding 1 to the largest number would wrongly find shard
    // 0, which is stored here.
    EXPECT_EQ(r.previous_shard(0), nullptr);
    EXPECT_EQ(r.next_shard(3), nullptr);
    EXPECT_EQ(r.next_shard(std::numeric_limits<std::uint32_t>::max()), nullptr);
    r.add_shard(announcement("r", 4, 4));  // a number past the count is stored all the same
    // The lookup goes by the shards stored, not by the expected count of 4, which ends at shard 3.
    EXPECT_EQ(r.next_shard(3)->shard_id, 4u);
}

// The entry is a fresh shard 0 with embeddings. With a known count the exit must be shard count -
// 1 and carry the output flag; without one it is the highest fresh shard that carries the flag. A
// pipeline of unknown length is not reported as complete.
TEST_F(ShardDiscoveryTest, EntryAndExit) {
    struct Case {
        const char* name;
        std::optional<std::uint32_t> expected;
        std::vector<ShardAnnouncement> stored;
        std::optional<std::string> entry, exit;
        bool complete;
    };
    auto without_flags = [](ShardAnnouncement a) {
        a.has_embeddings = false;
        a.has_output = false;
        return a;
    };
    // In the row without a count, shard 5 is too old at 400 seconds, so shard 2 beats shard 1, and
    // "e" beats "d" as the later of two equals. The row also shows that add_shard does not learn a
    // count: taking 3 from the first announcement would make shards 0 to 2 complete.
    const Case cases[] = {
        {"count known, full",
         2,
         {announcement("a", 0, 2), announcement("b", 1, 2)},
         "a",
         "b",
         true},
        {"count known, last shard without output flag",
         2,
         {announcement("a", 0, 2), announcement("b", 1, 3)},
         "a",
         std::nullopt,
         false},
        {"count known, shard 0 without embeddings",
         2,
         {without_flags(announcement("a", 0, 2)), announcement("b", 1, 2)},
         std::nullopt,
         "b",
         false},
        {"no count: highest fresh output shard, gaps allowed",
         std::nullopt,
         {announcement("a", 0, 3), announcement("c", 1, 2), announcement("d", 2, 3),
          announcement("e", 2, 3), announcement("old", 5, 6, 400)},
         "a",
         "e",
         false},
        {"no count, no output flag anywhere",
         std::nullopt,
         {announcement("a", 0, 3)},
         "a",
         std::nullopt,
         false},
        {"a count of 0 has no last shard", 0, {announcement("a", 0, 1)}, "a", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = registry_at_now(c.expected);
        for (const auto& a : c.stored) r.add_shard(a);
        const auto* entry = r.entry_node();
        const auto* exit = r.exit_node();
        EXPECT_EQ(entry ? std::optional(entry->peer_id) : std::nullopt, c.entry);
        EXPECT_EQ(exit ? std::optional(exit->peer_id) : std::nullopt, c.exit);
        EXPECT_EQ(r.is_pipeline_complete(), c.complete);
        EXPECT_EQ(r.status().has_entry, c.entry.has_value());
        EXPECT_EQ(r.status().has_exit, c.exit.has_value());
    }
}

// Covers both directions of the DHT: an announcement turned into a record to publish, and a
// received record turned into a stored replica.
TEST_F(ShardDiscoveryTest, RecordsInAndOut) {
    auto r = registry_at_now();
    // The record key comes from the registry's cluster, whatever the announcement says.
    auto a = announcement("12D3KooWA", 2, 4);
    a.model_name = "other-cluster";
    const auto record = r.create_announcement_record(a);
    EXPECT_EQ(std::string(record.key.begin(), record.key.end()), "/llama-cluster/test/shard/2");
    EXPECT_EQ(record.key, r.shard_record_key(2));
    EXPECT_EQ(record.value, a.to_bytes().value());
    EXPECT_FALSE(record.publisher.has_value());
    EXPECT_FALSE(record.expires.has_value());
    // An announcement that cannot be encoded still gives a record, with an empty value.
    auto unencodable = a;
    // JSON has no way to write infinity, so encoding fails. Callers that must not publish an empty
    // value have to check for it, since the record itself looks normal and has the right key.
    unencodable.capabilities.cpu_usage = std::numeric_limits<double>::infinity();
    EXPECT_TRUE(r.create_announcement_record(unencodable).value.empty());
    EXPECT_EQ(r.create_announcement_record(unencodable).key, r.shard_record_key(2));

    struct Case {
        const char* name;
        p2p::Bytes value;
        bool accepted;
        std::string line;
    };
    auto stale = announcement("12D3KooWS", 1, 4, 300);
    auto second = announcement("12D3KooWB", 3, 9);  // a different count, learned never
    // The literal is split because a hex escape takes in every hex digit that follows: unsplit,
    // the 0 of "0m" would join \x9b. The bytes C2 9B are the UTF-8 form of the control U+009B, so
    // the id is valid text and survives encoding.
    auto hostile = announcement(
        "12D3\x1b[2J\xc2\x9b"
        "0m",
        1, 4);
    // One registry takes the rows in order, so the count of 4 from the "fresh" row is already set
    // when the announcement with 9 arrives. That one is stored all the same, with layers from its
    // own count: 32 / 9 = 3 per shard, so shard 3 covers 9 to 12. Undecodable values are dropped
    // without a line, stale ones with one.
    const Case cases[] = {
        {"not an announcement", p2p::Bytes{'{', 'x'}, false, ""},
        {"empty value", p2p::Bytes{}, false, ""},
        {"stale", stale.to_bytes().value(), false,
         "[DISCOVERY] Ignoring stale announcement for shard 1 from 12D3KooWS\n"},
        {"fresh", record.value, true,
         "[DISCOVERY] Processed shard 2 from 12D3KooWA (layers 16-24)\n"},
        {"fresh, other count", second.to_bytes().value(), true,
         "[DISCOVERY] Processed shard 3 from 12D3KooWB (layers 9-12)\n"},
        // The announcing peer's own text: its controls never reach the console raw.
        {"fresh, hostile peer id", hostile.to_bytes().value(), true,
         "[DISCOVERY] Processed shard 1 from 12D3\\u{1b}[2J\\u{9b}0m (layers 8-16)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureStdout();
        // The key is just "k" and the record is still accepted, so the shard number comes from the
        // value and not from the key.
        const auto processed = r.process_shard_record(p2p::kad::Record(p2p::Bytes{'k'}, c.value));
        // Flushing before the capture is read puts any line the console still holds into the text
        // being compared.
        varnel::console::flush();
        EXPECT_EQ(GetCapturedStdout(), c.line);
        EXPECT_EQ(processed.has_value(), c.accepted);
    }
    EXPECT_EQ(r.expected_shards(), 4u);  // from the first accepted announcement only
    EXPECT_EQ(r.replica_count(), 3u);
    EXPECT_EQ(r.pipeline(), (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(r.get_best_node_for_shard(2)->model_name, "other-cluster");
    // Records do not touch routing depths.
    r.set_local_peer_id("12D3KooWSelf");
    CaptureStdout();
    // The same peer and shard again replaces the stored replica, so the count stays at 3. The
    // local peer id is known now, and add_shard would have recorded a depth at this point.
    r.process_shard_record(p2p::kad::Record(p2p::Bytes{'k'}, record.value));
    varnel::console::flush();
    GetCapturedStdout();
    EXPECT_TRUE(r.routing_depths().empty());
    EXPECT_EQ(r.replica_count(), 3u);
}

}  // namespace

namespace {

// A peer's shard count decides how long the missing-shard answers are: a count above the limit
// is dropped before it can teach the registry anything.
TEST_F(ShardDiscoveryTest, ShardCountFromThePeerIsBounded) {
    struct Case {
        const char* name;
        std::uint32_t total_shards;
        bool accepted;
    };
    // The limit itself is still allowed. The count is checked by value alone, whatever the shard
    // number is: the announcement stays shard 0 in all rows.
    const Case cases[] = {
        {"at the limit", varnel::max_total_shards, true},
        {"one above", varnel::max_total_shards + 1, false},
        {"largest u32", std::numeric_limits<std::uint32_t>::max(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = registry_at_now();
        auto a = announcement("12D3KooWA", 0, 4);
        // Set after creation, so the layer range remains that of shard 0 of 4 and only the count
        // varies.
        a.total_shards = c.total_shards;
        CaptureStdout();
        const auto processed =
            r.process_shard_record(p2p::kad::Record(p2p::Bytes{'k'}, a.to_bytes().value()));
        GetCapturedStdout();
        EXPECT_EQ(processed.has_value(), c.accepted);
        // A dropped announcement leaves one trace, this counter. The registry has no replica and
        // no expected count afterwards, and so no missing shards either.
        EXPECT_EQ(r.oversized_announcements(), c.accepted ? 0u : 1u);
        EXPECT_EQ(r.replica_count(), c.accepted ? 1u : 0u);
        EXPECT_EQ(r.expected_shards(), c.accepted ? std::optional(c.total_shards) : std::nullopt);
        // Shard 0 is there, every other number below the count is missing.
        const auto status = r.status();
        EXPECT_EQ(status.missing_shards.size(), c.accepted ? c.total_shards - 1 : 0u);
        EXPECT_EQ(r.get_missing_shards(), status.missing_shards);
    }
    // A count given locally is the caller's own, but the answer stays bounded.
    auto local = KademliaShardDiscovery::with_expected_shards(
        "test", std::numeric_limits<std::uint32_t>::max());
    const auto missing = local.get_missing_shards();
    // The list stops after max_total_shards entries, numbered from 0, so a count near the largest
    // u32 does not produce billions of them.
    ASSERT_EQ(missing.size(), varnel::max_total_shards);
    EXPECT_EQ(missing.back(), varnel::max_total_shards - 1);
}

}  // namespace
