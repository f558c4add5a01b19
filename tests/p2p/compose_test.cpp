// The generic composer: connection handlers asked in field order with the first refusal
// winning, dial addresses concatenated, notifications to all, events in field order, and the
// composed handler routing streams and events to the part they belong to.
#include "p2p/swarm/compose.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>

#include <asio/io_context.hpp>

namespace p2p {
namespace {

using Log = std::vector<std::string>;

// A handler that takes "/probe/<name>" streams and hands out queued actions.
struct ProbeHandler {
    using FromBehaviour = std::string;
    using ToBehaviour = std::string;
    using OutboundInfo = int;

    std::string name;
    std::shared_ptr<Log> log;
    bool keep = false;
    std::deque<HandlerAction<OutboundInfo, ToBehaviour>> actions{};

    std::vector<std::string> inbound_protocols() const { return {"/probe/" + name}; }
    void on_inbound_stream(std::string protocol, NegotiatedStreamPtr) {
        log->push_back(name + " inbound " + protocol);
    }
    void on_outbound_stream(OutboundInfo info, std::string protocol, NegotiatedStreamPtr) {
        log->push_back(name + " outbound " + std::to_string(info) + " " + protocol);
    }
    void on_outbound_stream_error(OutboundInfo info, std::error_code) {
        log->push_back(name + " outbound error " + std::to_string(info));
    }
    void on_behaviour_event(FromBehaviour event) { log->push_back(name + " got " + event); }
    bool keep_alive() const { return keep; }
    std::optional<HandlerAction<OutboundInfo, ToBehaviour>> poll() {
        if (actions.empty()) return std::nullopt;
        auto a = std::move(actions.front());
        actions.pop_front();
        return a;
    }
};

// A behaviour that records every call in a shared log and plays back queued instructions.
struct Probe {
    using Handler = ProbeHandler;
    using Event = std::string;

    std::string name;
    std::shared_ptr<Log> log;
    bool refuse = false;
    std::vector<Multiaddr> addresses{};
    std::deque<ToSwarm<Event, std::string>> ready{};

    std::expected<Handler, ConnectionDenied> handle(const char* what) {
        log->push_back(name + " " + what);
        if (refuse) return std::unexpected(ConnectionDenied{name + " refuses"});
        return Handler{name, log};
    }
    std::expected<Handler, ConnectionDenied> handle_established_inbound_connection(
        const ConnectionInfo&) {
        return handle("inbound");
    }
    std::expected<Handler, ConnectionDenied> handle_established_outbound_connection(
        const ConnectionInfo&) {
        return handle("outbound");
    }
    std::expected<std::vector<Multiaddr>, ConnectionDenied> handle_pending_outbound_connection(
        const PendingOutbound&) {
        log->push_back(name + " addresses");
        if (refuse) return std::unexpected(ConnectionDenied{name + " has no route"});
        return addresses;
    }
    void on_swarm_event(const FromSwarm& n) {
        log->push_back(name + " notified " + std::to_string(n.index()));
    }
    void on_connection_handler_event(const PeerId&, ConnectionId, std::string event) {
        log->push_back(name + " handler said " + event);
    }
    std::optional<ToSwarm<Event, std::string>> poll(PollContext&) {
        if (ready.empty()) return std::nullopt;
        auto a = std::move(ready.front());
        ready.pop_front();
        return a;
    }
};

struct Four {
    Probe first, second, third, fourth;
    auto fields() { return std::tie(first, second, third, fourth); }
};
using Composed4 = Composed<Four>;
static_assert(NetworkBehaviour<Composed4>);
static_assert(std::is_same_v<Composed4::Event,
                             std::variant<std::string, std::string, std::string, std::string>>);

class Composition : public ::testing::Test {
  protected:
    Composed4 make() { return Composed4(Four{{"1", log}, {"2", log}, {"3", log}, {"4", log}}); }
    ConnectionInfo info() {
        return ConnectionInfo{peer,    ConnectionId{1},  Endpoint{}, io.get_executor(),
                              Waker(), io.get_executor()};
    }
    std::shared_ptr<Log> log = std::make_shared<Log>();
    asio::io_context io;
    PeerId peer = PeerId::random();
};

TEST_F(Composition, ThirdOfFourRefusesAndTheFourthIsNotAsked) {
    auto composed = make();
    composed.third.refuse = true;
    auto handler = composed.handle_established_inbound_connection(info());
    ASSERT_FALSE(handler.has_value());
    EXPECT_EQ(handler.error().reason, "3 refuses");
    EXPECT_EQ(*log, (Log{"1 inbound", "2 inbound", "3 inbound"}));

    log->clear();
    composed.third.refuse = false;
    EXPECT_TRUE(composed.handle_established_outbound_connection(info()).has_value());
    EXPECT_EQ(*log, (Log{"1 outbound", "2 outbound", "3 outbound", "4 outbound"}));
}

TEST_F(Composition, DialAddressesConcatenateInFieldOrder) {
    auto composed = make();
    const auto a = Multiaddr::parse("/ip4/10.0.0.1/tcp/1").value();
    const auto b = Multiaddr::parse("/ip4/10.0.0.2/tcp/2").value();
    const auto c = Multiaddr::parse("/ip4/10.0.0.3/tcp/3").value();
    composed.first.addresses = {a};
    composed.third.addresses = {b, c};
    const PendingOutbound pending{ConnectionId{2}, peer, {}};
    EXPECT_EQ(composed.handle_pending_outbound_connection(pending).value(),
              (std::vector<Multiaddr>{a, b, c}));

    composed.second.refuse = true;
    auto refused = composed.handle_pending_outbound_connection(pending);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().reason, "2 has no route");
}

TEST_F(Composition, NotificationsReachEveryFieldInOrder) {
    auto composed = make();
    composed.on_swarm_event(FromSwarm(NewListenAddr{ListenerId{1}, Multiaddr()}));
    EXPECT_EQ(*log, (Log{"1 notified 4", "2 notified 4", "3 notified 4", "4 notified 4"}));
}

TEST_F(Composition, EventsComeOutInFieldOrderWrappedAtTheFieldsIndex) {
    auto composed = make();
    composed.fourth.ready.push_back(GenerateEvent<std::string>{"d"});
    composed.second.ready.push_back(GenerateEvent<std::string>{"b"});
    composed.third.ready.push_back(GenerateEvent<std::string>{"c"});
    composed.third.ready.push_back(NotifyHandler<std::string>{peer, std::nullopt, "to 3"});
    composed.first.ready.push_back(CloseConnection{peer, std::nullopt});
    PollContext cx{io.get_executor(), Waker(), {}};

    std::vector<std::pair<std::size_t, std::string>> got;
    while (auto out = composed.poll(cx)) {
        if (auto* e = std::get_if<GenerateEvent<Composed4::Event>>(&*out)) {
            got.emplace_back(e->event.index(), std::visit([](auto& s) { return s; }, e->event));
        } else if (auto* n = std::get_if<NotifyHandler<Composed4::Handler::FromBehaviour>>(&*out)) {
            got.emplace_back(n->event.index(), "notify " + std::get<2>(n->event));
        } else {
            got.emplace_back(9, std::holds_alternative<CloseConnection>(*out) ? "close" : "?");
        }
    }
    const std::vector<std::pair<std::size_t, std::string>> expected{
        {9, "close"}, {1, "b"}, {2, "c"}, {2, "notify to 3"}, {3, "d"}};
    EXPECT_EQ(got, expected);
}

TEST_F(Composition, ComposedHandlerRoutesToTheOwningPart) {
    auto composed = make();
    auto handler = std::move(*composed.handle_established_inbound_connection(info()));
    log->clear();
    EXPECT_EQ(handler.inbound_protocols(),
              (std::vector<std::string>{"/probe/1", "/probe/2", "/probe/3", "/probe/4"}));
    EXPECT_FALSE(handler.keep_alive());
    handler.get<2>().keep = true;
    EXPECT_TRUE(handler.keep_alive());

    auto stream = [] { return std::make_unique<NegotiatedStream>(nullptr, "", nullptr); };
    handler.on_inbound_stream("/probe/3", stream());
    handler.on_inbound_stream("/unknown", stream());
    handler.on_behaviour_event(Composed4::Handler::FromBehaviour(std::in_place_index<1>, "hi"));
    handler.on_outbound_stream(Composed4::Handler::OutboundInfo(std::in_place_index<3>, 7),
                               "/probe/4", stream());
    handler.on_outbound_stream_error(Composed4::Handler::OutboundInfo(std::in_place_index<0>, 5),
                                     make_error_code(Errc::timeout));
    EXPECT_EQ(*log, (Log{"3 inbound /probe/3", "2 got hi", "4 outbound 7 /probe/4",
                         "1 outbound error 5"}));

    // Handler actions come out in field order, tagged with the field's index; a handler's
    // event reaches its own behaviour.
    handler.get<3>().actions.push_back(OpenStream<int>{{"/probe/4"}, 11});
    handler.get<1>().actions.push_back(NotifyBehaviour<std::string>{"from 2"});
    auto first = handler.poll();
    ASSERT_TRUE(first.has_value());
    auto& notify = std::get<NotifyBehaviour<Composed4::Handler::ToBehaviour>>(*first);
    EXPECT_EQ(notify.event.index(), 1u);
    log->clear();
    composed.on_connection_handler_event(peer, ConnectionId{1}, std::move(notify.event));
    EXPECT_EQ(*log, (Log{"2 handler said from 2"}));
    auto second = handler.poll();
    ASSERT_TRUE(second.has_value());
    auto& open = std::get<OpenStream<Composed4::Handler::OutboundInfo>>(*second);
    EXPECT_EQ(open.info.index(), 3u);
    EXPECT_EQ(std::get<3>(open.info), 11);
    EXPECT_FALSE(handler.poll().has_value());
}

}  // namespace
}  // namespace p2p
