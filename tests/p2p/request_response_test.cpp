// Request-response over two swarms: exchanges both ways, dialling on demand, and the ways an
// exchange fails (oversized or malformed request, no response in time, no common protocol).
#include "p2p/protocols/request_response/behaviour.hpp"

#include <gtest/gtest.h>

#include "p2p/core/log.hpp"

#include "swarm_harness.hpp"

namespace p2p {
// Outside the anonymous namespace: the handler template's coroutine frames hold types made
// from it, and g++ warns when those have no linkage.
namespace rr_test {

// Texts as bytes; the text "bad" does not decode.
struct TextCodec {
    using Request = std::string;
    using Response = std::string;
    // Encoding accepts any text, "bad" included, so a requester can send what the responder will
    // fail to decode.
    static Result<Bytes> encode(const std::string& text) { return Bytes(text.begin(), text.end()); }
    static Result<std::string> decode(ByteSpan bytes) {
        std::string text(bytes.begin(), bytes.end());
        if (text == "bad") return fail(Errc::protocol_violation);
        return text;
    }
    // Requests and responses are both plain strings, so the four codec functions share one pair of
    // helpers.
    Result<Bytes> encode_request(const Request& r) const { return encode(r); }
    Result<Request> decode_request(ByteSpan b) const { return decode(b); }
    Result<Bytes> encode_response(const Response& r) const { return encode(r); }
    Result<Response> decode_response(ByteSpan b) const { return decode(b); }
};

}  // namespace rr_test
namespace {

using Text = request_response::Behaviour<rr_test::TextCodec>;
using Failure = request_response::Failure;

// Two nodes built with the default name have a protocol in common; passing another name to one of
// them takes that away.
request_response::Config config(std::string protocol = "/test/text/1.0.0") {
    return request_response::Config{.protocols = {std::move(protocol)},
                                    .request_timeout = std::chrono::seconds(2)};
}

// Copies the events of one type out of everything the node has reported so far, in order. Each
// call starts from the beginning, so a result only grows while the node lives.
template <typename T>
std::vector<T> events_of(const test::Node<Text>& node) {
    std::vector<T> out;
    for (const auto& e : node.behaviour_events()) {
        if (const T* t = std::get_if<T>(&e)) out.push_back(*t);
    }
    return out;
}

// Answers every request `node` has received so far with "re: <request>".
void answer_all(test::Node<Text>& node, std::size_t& answered) {
    const auto requests = events_of<Text::Request>(node);
    for (; answered < requests.size(); ++answered) {
        const auto& r = requests[answered];
        EXPECT_TRUE(node.swarm->behaviour().send_response(r.channel, "re: " + r.request));
    }
}

TEST(RequestResponse, ExchangesBothWays) {
    test::SwarmPair<Text> pair{Text(config()), Text(config())};
    ASSERT_TRUE(pair.connect());
    // Named after the receiver: to_a is the id that b got for its request to a, and it is b that
    // sees it again in the response.
    const auto to_a = pair.b().swarm->behaviour().send_request(pair.a().peer_id(), "from b");
    const auto to_b = pair.a().swarm->behaviour().send_request(pair.b().peer_id(), "from a");
    std::size_t answered_a = 0, answered_b = 0;
    // Answers are given inside the condition because the requests arrive only while the swarms are
    // being driven.
    ASSERT_TRUE(pair.drive_until([&] {
        answer_all(pair.a(), answered_a);
        answer_all(pair.b(), answered_b);
        return events_of<Text::Response>(pair.a()).size() == 1 &&
               events_of<Text::Response>(pair.b()).size() == 1;
    }));
    const auto at_b = events_of<Text::Response>(pair.b()).front();
    EXPECT_EQ(at_b.id, to_a);
    EXPECT_EQ(at_b.response, "re: from b");
    EXPECT_EQ(at_b.peer, pair.a().peer_id());
    const auto at_a = events_of<Text::Response>(pair.a()).front();
    EXPECT_EQ(at_a.id, to_b);
    EXPECT_EQ(at_a.response, "re: from a");
    // The requester can have the response before the responder reports it as sent, so this event
    // gets its own wait.
    ASSERT_TRUE(
        pair.drive_until([&] { return events_of<Text::ResponseSent>(pair.a()).size() == 1; }));
    EXPECT_EQ(events_of<Text::Request>(pair.a()).front().request, "from b");
}

TEST(RequestResponse, DialsAPeerThatIsNotConnected) {
    test::SwarmPair<Text> pair{Text(config()), Text(config())};
    // There is no connect() before this; the address in the third argument is what lets b dial a.
    pair.b().swarm->behaviour().send_request(pair.a().peer_id(), "hello", {pair.a_address()});
    std::size_t answered = 0;
    ASSERT_TRUE(pair.drive_until([&] {
        answer_all(pair.a(), answered);
        return events_of<Text::Response>(pair.b()).size() == 1;
    }));
    EXPECT_EQ(events_of<Text::Response>(pair.b()).front().response, "re: hello");

    // A peer nobody can reach fails the request.
    const PeerId stranger = PeerId::random();
    // send_request returns an id even though the peer cannot be reached. The failure comes later
    // as an event with the same id.
    const auto id =
        pair.b().swarm->behaviour().send_request(stranger, "x", {memory_address(888'888)});
    ASSERT_TRUE(
        pair.drive_until([&] { return !events_of<Text::OutboundFailure>(pair.b()).empty(); }));
    const auto failed = events_of<Text::OutboundFailure>(pair.b()).front();
    EXPECT_EQ(failed.id, id);
    EXPECT_EQ(failed.failure.kind, Failure::Kind::DialFailure);
}

TEST(RequestResponse, FailedExchangesReportWhy) {
    // Used for the responder only. The requester keeps the default size limit, so its request of
    // 100 bytes is sent and then refused on arrival against the limit of 16.
    auto small = config();
    small.max_message_size = 16;
    small.request_timeout = std::chrono::milliseconds(200);
    // Without a common protocol no stream is agreed on, so the responder has nothing to report and
    // its expected failure is empty. "wait" fits into 16 bytes and decodes, but nobody answers it:
    // after 200 ms the responder reports ResponseOmission, and the requester sees Io.
    const struct {
        const char* name;
        request_response::Config at_a;
        std::string request;
        std::optional<Failure::Kind> inbound;  // at a, the responder
        Failure::Kind outbound;                // at b, the requester
        std::optional<Errc> inbound_error;
    } cases[] = {
        {"oversized request", small, std::string(100, 'x'), Failure::Kind::Io, Failure::Kind::Io,
         Errc::message_too_large},
        {"malformed request", small, "bad", Failure::Kind::Io, Failure::Kind::Io,
         Errc::protocol_violation},
        {"no response in time", small, "wait", Failure::Kind::ResponseOmission, Failure::Kind::Io,
         std::nullopt},
        {"no common protocol", config("/test/other/1.0.0"), "x", std::nullopt,
         Failure::Kind::UnsupportedProtocols, std::nullopt},
    };
    std::vector<std::string> logged;
    log::set_sink([&](log::Level, std::string_view line) { logged.emplace_back(line); });
    for (const auto& c : cases) {
        // The pair of the previous case is already destroyed, so the first line logged from here
        // on belongs to this case.
        logged.clear();
        auto requester = config();
        // Longer than the responder's 200 ms, so in the "wait" case the responder gives up first
        // and the requester sees the broken stream and not its own timeout.
        requester.request_timeout = std::chrono::seconds(1);
        test::SwarmPair<Text> pair{Text(c.at_a), Text(requester)};
        ASSERT_TRUE(pair.connect()) << c.name;
        pair.b().swarm->behaviour().send_request(pair.a().peer_id(), c.request);
        // The two sides learn of a failure at different moments, so both events are awaited, the
        // responder's only where one is expected.
        ASSERT_TRUE(pair.drive_until([&] {
            return !events_of<Text::OutboundFailure>(pair.b()).empty() &&
                   (!c.inbound || !events_of<Text::InboundFailure>(pair.a()).empty());
        })) << c.name;
        EXPECT_EQ(events_of<Text::OutboundFailure>(pair.b()).front().failure.kind, c.outbound)
            << c.name << ": "
            << to_string(Text::Event(events_of<Text::OutboundFailure>(pair.b()).front()));
        if (c.inbound) {
            const auto failure = events_of<Text::InboundFailure>(pair.a()).front().failure;
            EXPECT_EQ(failure.kind, *c.inbound) << c.name;
            if (c.inbound_error) {
                EXPECT_EQ(failure.error, *c.inbound_error) << c.name;
            }
        }
        // A request that is too long or does not decode must not reach the application as an
        // event; only "wait" gets that far.
        EXPECT_TRUE(events_of<Text::Request>(pair.a()).empty() || c.request == "wait") << c.name;
        if (c.inbound_error) {
            // The responder says why it reset the stream.
            ASSERT_FALSE(logged.empty()) << c.name;
            EXPECT_NE(logged.front().find(make_error_code(*c.inbound_error).message()),
                      std::string::npos)
                << logged.front();
        }
    }
    log::set_sink({});
}

}  // namespace
}  // namespace p2p
