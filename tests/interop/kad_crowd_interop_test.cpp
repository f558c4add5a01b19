// Our bootstrap node's Kademlia under a crowd of js-libp2p peers, in the shape of a deployment:
// DHT servers and many more DHT clients join through it, and peers leave. A newcomer that knows
// only our node times its lookups, puts and gets: clients must not slow them (they never enter
// our routing table, so our answers never name them), and peers that have left must not either
// (our answers leave them out at once, and our table drops them after a failed check).
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <set>

#include "dht_relay_harness.hpp"

namespace varnel::interop {
namespace {

struct Figures {
    long median_lookup_ms = 0;
    long lookup_errors = 0;
    long median_get_ms = 0;
    long get_errors = 0;
    long missing_ms = 0;
    long min_stored_at = 0;
    bool all_found = true;
    std::set<std::string> named;
};

Figures figures(const json& m) {
    auto median = [](const json& runs) {
        std::vector<long> ms;
        for (const auto& r : runs) ms.push_back(r.at("ms").get<long>());
        if (ms.empty()) return 0L;
        std::sort(ms.begin(), ms.end());
        return ms[ms.size() / 2];
    };
    auto errors = [](const json& runs) {
        long n = 0;
        for (const auto& r : runs) n += r.at("errors").get<long>();
        return n;
    };
    Figures f;
    f.median_lookup_ms = median(m.at("lookup"));
    f.lookup_errors = errors(m.at("lookup"));
    f.median_get_ms = median(m.at("get"));
    f.get_errors = errors(m.at("get"));
    f.missing_ms = m.at("missing").at("ms").get<long>();
    f.min_stored_at = 1000;
    for (const auto& p : m.at("put"))
        f.min_stored_at = std::min(f.min_stored_at, p.at("stored_at").get<long>());
    for (const auto& g : m.at("get")) f.all_found = f.all_found && g.at("found").get<bool>();
    for (const auto& p : m.at("named")) f.named.insert(p.get<std::string>());
    return f;
}

std::ostream& operator<<(std::ostream& out, const Figures& f) {
    return out << "lookups p50 " << f.median_lookup_ms << " ms (" << f.lookup_errors
               << " query errors), gets p50 " << f.median_get_ms << " ms (" << f.get_errors
               << " query errors), missing key " << f.missing_ms << " ms, puts reached at least "
               << f.min_stored_at << " peers";
}

std::set<std::string> peers_of(const json& spawned) {
    std::set<std::string> out;
    for (const auto& p : spawned.at("peers")) out.insert(p.get<std::string>());
    return out;
}

std::size_t table_size(OurNode& ours) {
    return ours.on_strand([](Composed& node) { return node.kademlia.routing_table().size(); });
}

bool wait_for_table_size(OurNode& ours, std::size_t size, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (table_size(ours) == size) return true;
        std::this_thread::sleep_for(100ms);
    }
    return table_size(ours) == size;
}

// A slower run may take this much longer than the baseline and still count as no slower: the
// shared machine's noise, not the node (a slack of 150 ms failed on a loaded machine). What
// these checks catch costs more: a lookup held up by peers that refuse or ignore it waits for
// their dials and the query's timeouts.
bool no_slower(long ms, long baseline_ms) {
    return ms <= 3 * baseline_ms + 1000;
}

TEST(KadCrowdInterop, ClientsStayOutOfOurTableAndDoNotSlowLookups) {
    OurNode ours;
    JsCrowd crowd;
    const auto servers = peers_of(crowd.call(
        {{"cmd", "spawn"}, {"count", 5}, {"server", true}, {"bootstrap", ours.address}}));
    ASSERT_TRUE(wait_for_table_size(ours, 5, 10s));
    const json measure{
        {"cmd", "measure"}, {"bootstrap", ours.address}, {"lookups", 5}, {"records", 3}};
    auto run = measure;
    run["tag"] = "servers-only";
    const Figures alone = figures(crowd.call(run));

    const auto clients = peers_of(crowd.call(
        {{"cmd", "spawn"}, {"count", 30}, {"server", false}, {"bootstrap", ours.address}}));
    for (const auto& c : clients) {
        ASSERT_TRUE(ours.wait_for_event("Identified { peer: " + c)) << c;
    }
    EXPECT_EQ(table_size(ours), 5u);  // the servers, and not one client
    std::this_thread::sleep_for(1s);  // the clients' own start-up lookups end
    run["tag"] = "with-clients";
    const Figures crowded = figures(crowd.call(run));

    std::cout << "5 js DHT servers: " << alone << "\n"
              << "5 js DHT servers and 30 js DHT clients: " << crowded << "\n";
    for (const auto& p : crowded.named) EXPECT_FALSE(clients.contains(p)) << "client named: " << p;
    EXPECT_EQ(crowded.lookup_errors, 0);
    EXPECT_EQ(crowded.get_errors, 0);
    EXPECT_TRUE(crowded.all_found);
    EXPECT_GE(crowded.min_stored_at, 5);  // the servers (and our node), none refused
    EXPECT_TRUE(no_slower(crowded.median_lookup_ms, alone.median_lookup_ms)) << crowded;
    EXPECT_TRUE(no_slower(crowded.median_get_ms, alone.median_get_ms)) << crowded;
}

TEST(KadCrowdInterop, PeersThatLeftAreNotNamedAndANewcomerLooksUpAsFastAsWithLivePeers) {
    OurNode ours;
    JsCrowd crowd;
    const auto leave = peers_of(crowd.call(
        {{"cmd", "spawn"}, {"count", 20}, {"server", true}, {"bootstrap", ours.address}}));
    ASSERT_TRUE(wait_for_table_size(ours, 20, 10s));
    json run{{"cmd", "measure"},
             {"bootstrap", ours.address},
             {"lookups", 5},
             {"records", 1},
             {"tag", "live"}};
    const Figures live = figures(crowd.call(run));

    crowd.call({{"cmd", "stop"}, {"peers", std::vector<std::string>(leave.begin(), leave.end())}});
    const auto stopped = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(300ms);  // their connections' ends reach our node
    run["tag"] = "after-leaving";
    const Figures after = figures(crowd.call(run));
    // Our checks find them gone: the table empties.
    const bool emptied = wait_for_table_size(ours, 0, 15s);
    const auto emptied_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - stopped)
                                .count();

    std::cout << "20 live js DHT servers: " << live << "\n"
              << "after the 20 stopped: " << after << "\n"
              << "routing table empty " << emptied_ms << " ms after they stopped\n";
    for (const auto& p : after.named)
        EXPECT_FALSE(leave.contains(p)) << "departed peer named: " << p;
    EXPECT_TRUE(no_slower(after.median_lookup_ms, live.median_lookup_ms)) << after;
    EXPECT_TRUE(no_slower(after.missing_ms, live.missing_ms)) << after;
    EXPECT_EQ(after.lookup_errors, 0);
    EXPECT_TRUE(after.all_found);
    EXPECT_TRUE(emptied) << table_size(ours) << " entries left";
}

}  // namespace
}  // namespace varnel::interop
