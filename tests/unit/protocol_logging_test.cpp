/*
 * Checks the text, the output stream and the JSON form of connection and transaction log records.
 * The printing tests go through capture(), which redirects both standard streams around one action
 * and hands back what each received, so wrong text and a wrong stream both show up. One table
 * covers the wording event by event, a second test logs from several threads at once, and the last
 * converts records to JSON and back without printing. Capturing acts on the whole process, so
 * threads started by an action must end before it returns.
 */
#include "varnel/protocol_logging.hpp"
#include "varnel/console.hpp"
#include "varnel/json.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <thread>
#include <vector>

namespace varnel {
namespace {

struct Captured {
    std::string out;
    std::string err;
};

// Both captures start before the action runs, and fetching a stream's text ends its capture.
// Google Test allows one capture per stream at a time, so an action must not call capture()
// itself.
Captured capture(const std::function<void()>& action) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    action();
    // The flush has to come before the streams are collected; text still held back by the console
    // layer would otherwise miss this capture.
    console::flush();
    Captured c;
    c.err = ::testing::internal::GetCapturedStderr();
    c.out = ::testing::internal::GetCapturedStdout();
    return c;
}

using T = TransactionEventType;
using C = ConnectionEventType;
// Gives the table a typed absent argument. At namespace scope the lambdas can use it without
// capturing it.
const std::optional<std::string> none;

TEST(ProtocolLogging, LinesAndStreams) {
    struct Case {
        std::string_view what;
        std::function<void()> action;
        // The expected texts are views of string literals, which last for the whole program. An
        // empty view demands that nothing reaches that stream.
        std::string_view out;
        std::string_view err;
    };
    // Established, Closed, Started and Completed belong on standard output; Failed, Rejected and
    // Timeout belong on standard error. Some cases call log_connection or log_transaction directly
    // to pass values the event does not print, such as an error with Established, and expect them
    // to be left out. An absent command prints as "unknown" but an absent request id as "none". A
    // duration of 0 is a real value and prints as 0ms, while an absent one prints as "unknown".
    const Case cases[] = {
        {"established", [] { log_connection_established("P", "QUIC", "inbound", "A"); },
         "[CONN] ✓ QUIC inbound connection established: P (A)\n", ""},
        {"established without address, error not shown",
         [] { log_connection(C::Established, "P", "TCP", "outbound", none, "boom"); },
         "[CONN] ✓ TCP outbound connection established: P (unknown)\n", ""},
        {"closed, address and error not shown",
         [] { log_connection(C::Closed, "P", "QUIC", "inbound", "A", "E"); },
         "[CONN] ✗ QUIC inbound connection closed: P\n", ""},
        {"closed", [] { log_connection_closed("P", "QUIC", "outbound"); },
         "[CONN] ✗ QUIC outbound connection closed: P\n", ""},
        {"failed", [] { log_connection_failed("P", "QUIC", "outbound", "handshake timed out"); },
         "", "[CONN] ✗ QUIC outbound connection failed: P - handshake timed out\n"},
        {"failed without error",
         [] { log_connection(C::Failed, "P", "QUIC", "inbound", "A", none); }, "",
         "[CONN] ✗ QUIC inbound connection failed: P - unknown error\n"},
        {"rejected", [] { log_connection(C::Rejected, "P", "QUIC", "inbound", none, "limit"); }, "",
         "[CONN] ✗ QUIC inbound connection rejected: P - limit\n"},
        {"rejected without reason",
         [] { log_connection(C::Rejected, "P", "QUIC", "inbound", none, none); }, "",
         "[CONN] ✗ QUIC inbound connection rejected: P - unknown reason\n"},
        {"started", [] { log_transaction_started("json", "LOAD_SHARD", "req-1", "A", "B"); },
         "[TX] → json transaction started: LOAD_SHARD (req: req-1) from A to B\n", ""},
        {"started with nothing optional",
         [] { log_transaction_started("json", none, none, "A", none); },
         "[TX] → json transaction started: unknown (req: none) from A to unknown\n", ""},
        {"completed", [] { log_transaction_completed("json", "X", "req-2", "A", "B", 250, 1024); },
         "[TX] ✓ json transaction completed: X (req: req-2) in 250ms (size: 1024 bytes)\n", ""},
        {"completed in 0 ms without size",
         [] { log_transaction_completed("json", "X", "req-2", "A", "B", 0, std::nullopt); },
         "[TX] ✓ json transaction completed: X (req: req-2) in 0ms (size: unknown)\n", ""},
        {"completed without duration",
         [] { log_transaction(T::Completed, "m", none, none, "A", none, std::nullopt, "e", 5); },
         "[TX] ✓ m transaction completed: unknown (req: none) in unknown (size: 5 bytes)\n", ""},
        {"failed", [] { log_transaction_failed("json", "X", none, "A", "B", "stream reset"); }, "",
         "[TX] ✗ json transaction failed: X (req: none) - stream reset\n"},
        {"failed without error",
         [] { log_transaction(T::Failed, "json", none, "r", "A", "B", 3, none, 4); }, "",
         "[TX] ✗ json transaction failed: unknown (req: r) - unknown error\n"},
        {"timeout", [] { log_transaction_timeout("json", "X", "req-3", "A", "B"); }, "",
         "[TX] ⏱ json transaction timeout: X (req: req-3)\n"},
        {"started ignores duration, error and size",
         [] { log_transaction(T::Started, "p", "c", "r", "A", "B", 1, "e", 2); },
         "[TX] → p transaction started: c (req: r) from A to B\n", ""},
    };
    for (const auto& c : cases) {
        const Captured got = capture(c.action);
        // Both streams are compared for each case, so a line that also leaks to the other stream
        // fails. EXPECT lets the remaining cases run after a mismatch.
        EXPECT_EQ(got.out, c.out) << c.what;
        EXPECT_EQ(got.err, c.err) << c.what;
    }
}

TEST(ProtocolLogging, LinesFromManyThreadsStayWhole) {
    constexpr int threads = 8;
    constexpr int lines = 200;
    const Captured got = capture([] {
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([t] {
                // Length and letter both encode the thread: t = 3 logs 103 times 'd'. A line mixed
                // from two threads then breaks the length or the single-letter rule.
                const std::string peer(100 + t, static_cast<char>('a' + t));
                for (int i = 0; i < lines; ++i) {
                    log_connection_established(peer, "QUIC", "inbound", "addr");
                    log_transaction_timeout("json", peer, std::nullopt, "A", std::nullopt);
                }
            });
        }
        // Joining inside the action ends all logging before capture() flushes and collects.
        for (auto& w : workers) w.join();
    });
    // Every line is one whole line of one thread: the right frame around one thread's peer text.
    const auto check = [](const std::string& text, const std::string& prefix,
                          const std::string& suffix) {
        std::istringstream stream(text);
        std::string line;
        int count = 0;
        while (std::getline(stream, line)) {
            ++count;
            // ASSERT leaves only this lambda, so a bad line on one stream does not keep the other
            // stream from being checked.
            ASSERT_TRUE(line.starts_with(prefix) && line.ends_with(suffix)) << line;
            const std::string peer =
                line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
            // The first letter gives the expected length back: 'd' - 'a' = 3, so 103 characters.
            ASSERT_EQ(peer.size(), 100u + static_cast<unsigned>(peer[0] - 'a')) << line;
            ASSERT_EQ(peer.find_first_not_of(peer[0]), std::string::npos) << line;
        }
        // Each thread writes 200 lines to each stream, so 8 * 200 = 1600 are due on both; a
        // smaller count means lost or merged lines.
        EXPECT_EQ(count, threads * lines);
    };
    check(got.out, "[CONN] ✓ QUIC inbound connection established: ", " (addr)");
    check(got.err, "[TX] ⏱ json transaction timeout: ", " (req: none)");
}

TEST(ProtocolLogging, RecordsHaveJsonForms) {
    // The records are filled by position, so the order of the values must follow the order of the
    // fields.
    const ConnectionLog conn{7, C::Rejected, "P", "QUIC", "inbound", std::nullopt, "limit"};
    const TransactionLog tx{8,   T::Completed, "json", "X",          std::nullopt,
                            "A", "B",          250,    std::nullopt, 1024};
    const std::string conn_text =
        R"({"timestamp":7,"event_type":"Rejected","peer_id":"P","protocol":"QUIC",)"
        R"("direction":"inbound","address":null,"error":"limit"})";
    const std::string tx_text =
        R"({"timestamp":8,"event_type":"Completed","protocol":"json","command":"X",)"
        R"("request_id":null,"from":"A","to":"B","duration_ms":250,"error":null,)"
        R"("response_size":1024})";
    // The whole text is compared, which fixes the key order as well as the values. Absent
    // optionals appear as null instead of being dropped, and event types appear by name.
    EXPECT_EQ(json::to_text(conn).value(), conn_text);
    EXPECT_EQ(json::to_text(tx).value(), tx_text);
    // Reading the same text back must give an equal record, so null has to return as an absent
    // optional.
    EXPECT_EQ(json::from_text<ConnectionLog>(conn_text).value(), conn);
    EXPECT_EQ(json::from_text<TransactionLog>(tx_text).value(), tx);
    EXPECT_EQ(format_line(conn), "[CONN] ✗ QUIC inbound connection rejected: P - limit");
    EXPECT_TRUE(goes_to_stderr(C::Rejected));
    EXPECT_FALSE(goes_to_stderr(T::Completed));
}

}  // namespace
}  // namespace varnel
