// Our TCP transport (TCP + Noise + Yamux, as create_tcp_transport builds it) against js-libp2p:
// the js peer dials us and we dial it; ping and identify work both ways and each side sees the
// other's PeerId; 100 concurrent streams share one connection; 64 MiB cross one stream intact.
//
// The stack's ping and identify services are not in this test: it answers and opens those
// streams itself (multistream-select, then the 32-byte ping echo or one identify message).
#include <gtest/gtest.h>

#include <future>
#include <random>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "js_peer.hpp"
#include "p2p/core/frame_io.hpp"
#include "p2p/core/multistream.hpp"
#include "p2p/core/sha256.hpp"
#include "varnel/quic_transport.hpp"

namespace varnel {
namespace {

using namespace std::chrono_literals;
using p2p::Bytes;
using p2p::ByteSpan;
using p2p::Muxer;
using p2p::PeerId;
using p2p::Stream;
using p2p::StreamPtr;

constexpr std::string_view ping_protocol = "/ipfs/ping/1.0.0";
constexpr std::string_view identify_protocol = "/ipfs/id/1.0.0";
constexpr std::string_view echo_protocol = "/echo/1.0.0";

// ---- a minimal identify message (protobuf: 1 publicKey, 2 listenAddrs, 3 protocols,
// 4 observedAddr, 5 protocolVersion, 6 agentVersion)

void put_field(Bytes& out, unsigned field, ByteSpan value) {
    out.push_back(static_cast<std::uint8_t>(field << 3 | 2));
    p2p::append_varint(out, value.size());
    out.insert(out.end(), value.begin(), value.end());
}

Bytes identify_message(const p2p::Keypair& identity, const p2p::Multiaddr& listen,
                       const p2p::Multiaddr& observed) {
    Bytes out;
    put_field(out, 1, identity.public_key().encode_protobuf());
    put_field(out, 2, listen.to_bytes());
    put_field(out, 3, p2p::as_bytes(ping_protocol));
    put_field(out, 3, p2p::as_bytes(identify_protocol));
    put_field(out, 4, observed.to_bytes());
    put_field(out, 5, p2p::as_bytes("ipfs/0.1.0"));
    put_field(out, 6, p2p::as_bytes("varnel-interop-test"));
    return out;
}

// The length-delimited fields of a protobuf message, as (field number, value) pairs.
std::vector<std::pair<unsigned, Bytes>> fields_of(ByteSpan message) {
    std::vector<std::pair<unsigned, Bytes>> fields;
    while (!message.empty()) {
        auto key = p2p::decode_varint(message, UINT32_MAX);
        if (!key || !*key) break;
        message = message.subspan((*key)->size);
        const unsigned wire_type = (*key)->value & 7;
        if (wire_type == 0) {
            auto value = p2p::decode_varint(message, UINT64_MAX);
            if (!value || !*value) break;
            message = message.subspan((*value)->size);
            continue;
        }
        if (wire_type != 2) break;
        auto length = p2p::decode_varint(message, message.size());
        if (!length || !*length || (*length)->size + (*length)->value > message.size()) break;
        message = message.subspan((*length)->size);
        fields.emplace_back(static_cast<unsigned>((*key)->value >> 3),
                            Bytes(message.begin(),
                                  message.begin() + static_cast<std::ptrdiff_t>((*length)->value)));
        message = message.subspan((*length)->value);
    }
    return fields;
}

// ---- stream protocols of our side

asio::awaitable<void> echo(Stream& stream) {
    Bytes buffer(65536);
    for (;;) {
        auto n = co_await stream.read_some(buffer);
        if (!n || *n == 0) break;
        if (!co_await stream.write(ByteSpan(buffer).first(*n))) co_return;
    }
    co_await stream.close();
}

asio::awaitable<void> answer_stream(StreamPtr stream, Bytes identify) {
    // (A named vector: g++ 12 rejects a braced list inside co_await.)
    std::vector<std::string> supported{std::string(ping_protocol), std::string(identify_protocol)};
    auto protocol = co_await p2p::multistream::accept(*stream, std::move(supported));
    if (!protocol) co_return;
    if (*protocol == ping_protocol) {
        co_await echo(*stream);  // ping: each 32-byte message comes back, until the remote ends
    } else {
        co_await p2p::write_frame(*stream, identify);
        co_await stream->close();
    }
}

asio::awaitable<void> serve(Muxer& muxer, Bytes identify) {
    for (;;) {
        auto stream = co_await muxer.accept_stream();
        if (!stream) co_return;
        asio::co_spawn(co_await asio::this_coro::executor,
                       answer_stream(std::move(*stream), identify), asio::detached);
    }
}

asio::awaitable<p2p::Result<StreamPtr>> open(Muxer& muxer, std::string_view protocol) {
    auto stream = co_await muxer.open_stream();
    if (!stream) co_return stream;
    std::vector<std::string> protocols{std::string(protocol)};
    auto agreed = co_await p2p::multistream::select(**stream, std::move(protocols));
    if (!agreed) co_return p2p::fail(agreed.error());
    co_return stream;
}

// Our ping: 32 random bytes must come back unchanged.
asio::awaitable<bool> ping_remote(Muxer& muxer) {
    auto stream = co_await open(muxer, ping_protocol);
    if (!stream) co_return false;
    Bytes payload(32), back(32);
    std::random_device random;
    for (auto& b : payload) b = static_cast<std::uint8_t>(random());
    if (!co_await (*stream)->write(payload)) co_return false;
    if (!co_await p2p::read_exact(**stream, back)) co_return false;
    co_await (*stream)->close();
    co_return back == payload;
}

struct Identified {
    std::optional<PeerId> peer;  // from the public key in the message
    std::vector<std::string> protocols;
};

asio::awaitable<Identified> identify_remote(Muxer& muxer) {
    Identified result;
    auto stream = co_await open(muxer, identify_protocol);
    if (!stream) co_return result;
    auto message = co_await p2p::read_frame(**stream, 64 << 10);
    if (!message) co_return result;
    for (const auto& [field, value] : fields_of(*message)) {
        if (field == 1) {
            if (auto key = p2p::PublicKey::decode_protobuf(value)) result.peer = key->to_peer_id();
        } else if (field == 3) {
            result.protocols.emplace_back(value.begin(), value.end());
        }
    }
    co_return result;
}

asio::awaitable<p2p::Result<Bytes>> read_to_end(Stream& stream) {
    Bytes all;
    Bytes buffer(1 << 20);
    for (;;) {
        auto n = co_await stream.read_some(buffer);
        if (!n) co_return p2p::fail(n.error());
        if (*n == 0) co_return all;
        all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    }
}

asio::awaitable<p2p::Result<void>> write_and_close(Stream& stream, const Bytes& data) {
    if (auto written = co_await stream.write(data); !written) co_return written;
    co_return co_await stream.close();
}

// Sends `data` on a new echo stream and returns what comes back.
asio::awaitable<p2p::Result<Bytes>> echo_through(Muxer& muxer, const Bytes& data) {
    auto stream = co_await open(muxer, echo_protocol);
    if (!stream) co_return p2p::fail(stream.error());
    using namespace asio::experimental::awaitable_operators;
    auto [sent, back] = co_await (write_and_close(**stream, data) && read_to_end(**stream));
    if (!sent) co_return p2p::fail(sent.error());
    co_return back;
}

class TcpInterop : public ::testing::Test {
  protected:
    void SetUp() override {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
        transport_ = std::move(*create_tcp_transport(identity_, io_.get_executor()));
    }
    void TearDown() override {
        run([this]() -> asio::awaitable<int> {
            connection_.reset();
            listener_.reset();
            transport_.reset();
            co_return 0;
        }());
        work_.reset();
        for (auto& t : threads_) t.join();
    }

    template <typename T>
    T run(asio::awaitable<T> task, std::chrono::seconds limit = 60s) {
        auto boxed = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> {
            co_return co_await std::move(t);
        };
        auto future = asio::co_spawn(io_, boxed(std::move(task)), asio::use_future);
        if (future.wait_for(limit) != std::future_status::ready)
            throw std::runtime_error("timed out");
        return std::move(*future.get());
    }

    // Answers the js peer's ping and identify streams on the connection.
    void serve_connection(const p2p::Multiaddr& listen) {
        asio::co_spawn(io_,
                       serve(*connection_->muxer,
                             identify_message(identity_, listen, connection_->remote_address)),
                       asio::detached);
    }

    // What the js peer reports of us after it connected: its connection and its identify.
    void expect_js_sees_us(interop::JsPeer& js) {
        const auto identify = js.wait_for("identify");
        EXPECT_EQ(identify["peer"], identity_.peer_id().to_base58());
        const auto protocols = identify["protocols"].get<std::vector<std::string>>();
        EXPECT_NE(std::find(protocols.begin(), protocols.end(), ping_protocol), protocols.end());
        EXPECT_EQ(identify["agentVersion"], "varnel-interop-test");
        js.send({{"cmd", "ping"}, {"peer", identity_.peer_id().to_base58()}});
        const auto ping = js.wait_for("ping");
        EXPECT_TRUE(ping.contains("rtt")) << ping.dump();
    }

    // What we see of the js peer over our own streams.
    void expect_we_see_js(const std::string& js_peer) {
        EXPECT_TRUE(run(ping_remote(*connection_->muxer)));
        const Identified identified = run(identify_remote(*connection_->muxer));
        ASSERT_TRUE(identified.peer);
        EXPECT_EQ(identified.peer->to_base58(), js_peer);
        EXPECT_NE(
            std::find(identified.protocols.begin(), identified.protocols.end(), ping_protocol),
            identified.protocols.end());
    }

    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
        io_.get_executor()};
    std::vector<std::thread> threads_;
    p2p::Keypair identity_ = p2p::Keypair::generate_ed25519();
    TransportHandle transport_;
    p2p::ListenerPtr listener_;
    std::optional<p2p::Connection> connection_;
};

TEST_F(TcpInterop, JsDialsUs) {
    listener_ = std::move(*transport_->listen(*p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0")));
    const auto first = run(listener_->next());
    const p2p::Multiaddr address = std::get<p2p::ListenerNewAddress>(first).address;

    interop::JsPeer js("tcp_peer.mjs");
    const std::string js_peer = js.wait_for("ready")["peerId"];
    js.send({{"cmd", "dial"}, {"addr", address.with_peer_id(identity_.peer_id()).to_string()}});
    auto event = run(listener_->next());
    auto* incoming = std::get_if<p2p::ListenerIncoming>(&event);
    ASSERT_NE(incoming, nullptr) << "the js dial did not arrive as a connection";
    connection_.emplace(std::move(incoming->connection));
    EXPECT_EQ(connection_->remote_peer.to_base58(), js_peer);
    serve_connection(address);

    EXPECT_EQ(js.wait_for("dialed")["remotePeer"], identity_.peer_id().to_base58());
    expect_js_sees_us(js);
    expect_we_see_js(js_peer);
}

TEST_F(TcpInterop, WeDialJsAndUseManyStreamsAndOneLargeOne) {
    interop::JsPeer js("tcp_peer.mjs");
    const auto ready = js.wait_for("ready");
    const std::string js_peer = ready["peerId"];
    const auto address = *p2p::Multiaddr::parse(ready["addrs"][0].get<std::string>());
    auto dialled = run(transport_->dial(address, std::nullopt));
    ASSERT_TRUE(dialled) << dialled.error().message();
    connection_.emplace(std::move(*dialled));
    EXPECT_EQ(connection_->remote_peer.to_base58(), js_peer);
    serve_connection(connection_->local_address);

    const auto connection = js.wait_for("connection");
    EXPECT_EQ(connection["remotePeer"], identity_.peer_id().to_base58());
    EXPECT_EQ(connection["direction"], "inbound");
    expect_js_sees_us(js);
    expect_we_see_js(js_peer);

    // 100 echo streams at the same time, each with its own content.
    auto many = [this]() -> asio::awaitable<int> {
        std::vector<std::future<bool>> results;
        for (int i = 0; i < 100; ++i) {
            results.push_back(asio::co_spawn(
                io_,
                [this, i]() -> asio::awaitable<bool> {
                    const Bytes data(5000 + i * 131, static_cast<std::uint8_t>(i));
                    auto back = co_await echo_through(*connection_->muxer, data);
                    co_return back&&* back == data;
                },
                asio::use_future));
        }
        int good = 0;
        for (auto& r : results) good += r.get() ? 1 : 0;
        co_return good;
    };
    EXPECT_EQ(std::async(std::launch::async, [&] { return run(many()); }).get(), 100);

    // 64 MiB through one stream to the js peer and back, checked by hash.
    Bytes data(64 << 20);
    std::mt19937_64 random(6);
    for (auto& b : data) b = static_cast<std::uint8_t>(random());
    const auto back = run(echo_through(*connection_->muxer, data), 120s);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->size(), data.size());
    EXPECT_EQ(p2p::sha256(*back), p2p::sha256(data));
}

TEST_F(TcpInterop, DialingJsUnderAnotherPeerIdFails) {
    interop::JsPeer js("tcp_peer.mjs");
    const auto address =
        *p2p::Multiaddr::parse(js.wait_for("ready")["addrs"][0].get<std::string>());
    auto dialled = run(
        transport_->dial(address.without_peer_id().with_peer_id(PeerId::random()), std::nullopt));
    ASSERT_FALSE(dialled);
    EXPECT_EQ(dialled.error(), p2p::Errc::peer_id_mismatch);
}

}  // namespace
}  // namespace varnel
