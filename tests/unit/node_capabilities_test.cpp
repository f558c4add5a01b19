/*
 * Checks how a node's hardware figures are turned into one weighted score, which weight sets pass
 * validation, how a reputation moves with successes and failures, and the exact JSON text of all
 * three records. The score and JSON tests share one weight set and one node fixed at eight cores,
 * because the default core count depends on the machine. Scores are compared with sums worked out
 * by hand, so a change to a term or a cap shows up as a numeric difference. The reputation test is
 * one running sequence in which each expectation depends on the updates before it.
 */
#include "varnel/node_capabilities.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "varnel/json.hpp"

namespace {

using varnel::NodeCapabilities;
using varnel::NodeWeights;
using varnel::ReputationData;

// Positional order is cpu, memory, disk, latency, reputation, gpu, as the JSON test below spells
// out. The six values add up to 1, so a node with every term at 1 would score 1.
const NodeWeights registry_weights{0.15, 0.15, 0.05, 0.2, 0.2, 0.25};

NodeCapabilities eight_core_default() {
    auto c = NodeCapabilities::default_cpu_only();
    c.cpu_cores = 8;
    return c;
}

TEST(NodeCapabilities, DefaultCpuOnly) {
    const auto c = NodeCapabilities::default_cpu_only();
    EXPECT_EQ(c.cpu_cores, varnel::logical_processor_count());
    EXPECT_EQ(c.cpu_usage, 0.0);
    EXPECT_EQ(c.cpu_speed_ghz, 2.5);
    EXPECT_EQ(c.memory_total_mb, 8192u);
    EXPECT_EQ(c.memory_available_mb, 4096u);
    EXPECT_EQ(c.disk_total_mb, 500000u);
    EXPECT_EQ(c.disk_available_mb, 250000u);
    EXPECT_EQ(c.gpu_memory_mb, 0u);
    EXPECT_EQ(c.gpu_compute_units, 0u);
    EXPECT_EQ(c.gpu_usage, 0.0);
    EXPECT_FALSE(c.gpu_available);
    EXPECT_EQ(c.latency_ms, 50.0);
    EXPECT_EQ(c.reputation, 1.0);
}

TEST(NodeCapabilities, Scores) {
    // A plain function pointer is enough for the change because none of the lambdas below captures
    // anything.
    struct Case {
        const char* name;
        void (*change)(NodeCapabilities&);
        double score;
    };
    // Baseline (8 cores, defaults): P 0.5, M 0.5, D 0.5, L 2/3, R 1, G 0.
    const double base = 0.15 * 0.5 + 0.15 * 0.5 + 0.05 * 0.5 + 0.2 * (2.0 / 3.0) + 0.2;
    // The first entry is the base worked out: 0.075 + 0.075 + 0.025 + 0.1333 + 0.2 = 0.5083. The
    // other entries alter only the fields they name, so the distance from the base is the effect
    // of those fields. A total of 0 for memory or disk must drop that term to 0 instead of
    // dividing by zero.
    const Case cases[] = {
        {"default, 8 processors", [](NodeCapabilities&) {}, 0.5083333333333333},
        {"full accelerator",
         [](NodeCapabilities& c) {
             // With no load, a full accelerator earns the whole gpu weight: 0.5083 + 0.25 =
             // 0.7583.
             c.gpu_available = true;
             c.gpu_memory_mb = 24576;
             c.gpu_compute_units = 10000;
         },
         0.7583333333333333},
        {"accelerator beyond full counts as full",
         [](NodeCapabilities& c) {
             // Twice the memory and twice the units give the same 0.7583, so the term is capped at
             // 1 and cannot outweigh its share.
             c.gpu_available = true;
             c.gpu_memory_mb = 2 * 24576;
             c.gpu_compute_units = 20000;
         },
         0.7583333333333333},
        {"accelerator with 0 MB gives no term",
         [](NodeCapabilities& c) {
             c.gpu_available = true;
             c.gpu_compute_units = 10000;
         },
         base},
        {"memory but not available gives no term",
         [](NodeCapabilities& c) { c.gpu_memory_mb = 24576; }, base},
        {"half-loaded half accelerator",
         [](NodeCapabilities& c) {
             // The idle part gives 0.2 * 0.5 = 0.1 and the two capacity parts 0.15 + 0.25 = 0.4.
             // The term is therefore 0.5, which adds 0.125 to the base. Load lowers only the 0.2
             // part, not the capacity parts.
             c.gpu_available = true;
             c.gpu_memory_mb = 12288;
             c.gpu_compute_units = 5000;
             c.gpu_usage = 50.0;
         },
         base + 0.25 * (0.2 * 0.5 + (0.3 * 0.5 + 0.5 * 0.5))},
        {"32 processors at 50 percent = 8 idle",
         [](NodeCapabilities& c) {
             // The processor term stays at 0.5, the same as for eight idle cores, although 16
             // cores' worth of time is free here. Extra cores therefore stop counting beyond a cap
             // that applies before the load is taken off.
             c.cpu_cores = 32;
             c.cpu_usage = 50.0;
         },
         base},
        {"load above 100 makes the processor term negative",
         [](NodeCapabilities& c) { c.cpu_usage = 150.0; }, base - 0.15 * 0.5 - 0.15 * 0.25},
        {"memory total 0", [](NodeCapabilities& c) { c.memory_total_mb = 0; }, base - 0.075},
        {"disk total 0", [](NodeCapabilities& c) { c.disk_total_mb = 0; }, base - 0.025},
        {"reputation 1.7 counts as 1", [](NodeCapabilities& c) { c.reputation = 1.7; }, base},
        {"reputation -0.3 counts as 0", [](NodeCapabilities& c) { c.reputation = -0.3; },
         base - 0.2},
        {"latency 0 ms", [](NodeCapabilities& c) { c.latency_ms = 0.0; },
         base - 0.2 * (2.0 / 3.0) + 0.2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh node, so no change leaks into the next one.
        auto caps = eight_core_default();
        c.change(caps);
        EXPECT_NEAR(caps.calculate_score(registry_weights), c.score, 1e-12);
    }
}

TEST(NodeWeights, Validate) {
    struct Case {
        NodeWeights weights;
        bool valid;
    };
    // A NaN weight makes the sum NaN, and every ordered comparison with NaN is false. A check that
    // only rejects when the difference is too large would let it through, so this case pins the
    // refusal.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The sum may miss 1 slightly: 0.009 over passes, while 0.02 over or under fails. Single
    // weights may be 0 as long as the sum holds.
    const Case cases[] = {
        {registry_weights, true},
        {{0.159, 0.15, 0.05, 0.2, 0.2, 0.25}, true},  // 1.009
        {{0.17, 0.15, 0.05, 0.2, 0.2, 0.25}, false},  // 1.02
        {{0.13, 0.15, 0.05, 0.2, 0.2, 0.25}, false},  // 0.98
        {{1.0, 0, 0, 0, 0, 0}, true},
        {{0, 0, 0, 0, 0, 0}, false},
        {{nan, 0, 0, 0, 0, 1.0}, false},
    };
    for (const auto& c : cases) {
        // The cpu weight differs in every case, so printing it is enough to tell which one failed.
        EXPECT_EQ(c.weights.validate(), c.valid) << c.weights.cpu_weight;
    }
}

TEST(ReputationData, Walk) {
    auto r = ReputationData::create();
    EXPECT_EQ(r.score, 1.0);
    EXPECT_EQ(r.total_interactions, 0u);
    EXPECT_GT(r.last_updated, 1'600'000'000u);

    r.update(false, 999.0, 999.0);  // latency and quality unused on failure
    EXPECT_NEAR(r.score, 0.95, 1e-12);
    EXPECT_EQ(r.total_interactions, 1u);
    EXPECT_EQ(r.successful_interactions, 0u);
    EXPECT_EQ(r.failed_interactions, 1u);
    EXPECT_EQ(r.average_latency_ms, 0.0);

    // A success adds 0.01 plus 0.02 times the quality: 0.95 + 0.03 = 0.98. The average becomes
    // exactly 120 because it runs over successes only, so the earlier failure with 999 ms leaves
    // no trace.
    r.update(true, 120.0, 1.0);
    EXPECT_NEAR(r.score, 0.98, 1e-12);
    EXPECT_EQ(r.total_interactions, 2u);
    EXPECT_EQ(r.successful_interactions, 1u);
    EXPECT_EQ(r.failed_interactions, 1u);
    EXPECT_EQ(r.average_latency_ms, 120.0);

    r.update(true, 60.0, 0.0);  // mean of 120 and 60; score capped at 1
    EXPECT_EQ(r.average_latency_ms, 90.0);
    EXPECT_EQ(r.score, 0.99);
    // 0.99 + 0.03 would be 1.02, so the upper limit cuts it to exactly 1.
    r.update(true, 90.0, 1.0);
    EXPECT_EQ(r.score, 1.0);
    // The step is 0.01 + 0.02 * -10 = -0.19, which shows that the quality itself is not clamped.
    r.update(true, 90.0, -10.0);  // a negative quality lowers the score on success
    EXPECT_NEAR(r.score, 1.0 - 0.19, 1e-12);

    auto fresh = ReputationData::create();
    // Twenty failures of 0.05 use up the starting score of 1, but repeated subtraction may leave a
    // rounding remainder, hence the tolerance below.
    for (int i = 0; i < 20; ++i) fresh.update(false, 0, 0);
    EXPECT_NEAR(fresh.score, 0.0, 1e-12);
    // One more failure would go below zero. The lower limit makes the score exactly 0, while the
    // counters still go up.
    fresh.update(false, 0, 0);
    EXPECT_EQ(fresh.score, 0.0);
    EXPECT_EQ(fresh.total_interactions, 21u);
    EXPECT_EQ(fresh.failed_interactions + fresh.successful_interactions, fresh.total_interactions);
}

TEST(NodeRecords, Json) {
    auto caps = eight_core_default();
    const auto caps_text = varnel::json::to_text(caps);
    ASSERT_TRUE(caps_text.has_value());
    // The comparison is on the exact text, so it fixes key order, and that a whole-number double
    // keeps its ".0" while integers have none.
    EXPECT_EQ(*caps_text,
              R"({"cpu_cores":8,"cpu_usage":0.0,"cpu_speed_ghz":2.5,"memory_total_mb":8192,)"
              R"("memory_available_mb":4096,"disk_total_mb":500000,"disk_available_mb":250000,)"
              R"("gpu_memory_mb":0,"gpu_compute_units":0,"gpu_usage":0.0,"gpu_available":false,)"
              R"("latency_ms":50.0,"reputation":1.0})");
    // Comparing the parse result directly with the record also fails when parsing failed, so no
    // separate check is needed.
    EXPECT_EQ(varnel::json::from_text<NodeCapabilities>(*caps_text), caps);

    const auto weights_text = varnel::json::to_text(registry_weights);
    ASSERT_TRUE(weights_text.has_value());
    EXPECT_EQ(*weights_text, R"({"cpu_weight":0.15,"memory_weight":0.15,"disk_weight":0.05,)"
                             R"("latency_weight":0.2,"reputation_weight":0.2,"gpu_weight":0.25})");
    // Keys in another order read the same.
    EXPECT_EQ(varnel::json::from_text<NodeWeights>(
                  R"({"gpu_weight":0.25,"reputation_weight":0.2,"latency_weight":0.2,)"
                  R"("disk_weight":0.05,"memory_weight":0.15,"cpu_weight":0.15})"),
              registry_weights);

    ReputationData r;
    r.update(true, 120.0, 1.0);
    // Set after the update so that the expected text does not depend on when the test runs.
    r.last_updated = 1700000000;
    const auto rep_text = varnel::json::to_text(r);
    ASSERT_TRUE(rep_text.has_value());
    EXPECT_EQ(*rep_text,
              R"({"score":1.0,"total_interactions":1,"successful_interactions":1,)"
              R"("failed_interactions":0,"average_latency_ms":120.0,"last_updated":1700000000})");
    EXPECT_EQ(varnel::json::from_text<ReputationData>(*rep_text), r);

    // A missing key, a wrong type and a negative count are errors.
    for (
        const char* bad :
        {R"({"score":1.0})",
         R"({"score":"1","total_interactions":1,"successful_interactions":1,"failed_interactions":0,"average_latency_ms":1.0,"last_updated":1})",
         R"({"score":1.0,"total_interactions":-1,"successful_interactions":1,"failed_interactions":0,"average_latency_ms":1.0,"last_updated":1})"}) {
        // The -1 has to be refused and not wrapped round to a huge unsigned count.
        EXPECT_FALSE(varnel::json::from_text<ReputationData>(bad).has_value()) << bad;
    }
}

}  // namespace
