// Both sides of the QUIC interop tests: JsPeer runs quic_peer.mjs under Node 22 and talks JSON
// lines with it; RawNode is our side, the QUIC transport with raw streams that answer
// "/ipfs/ping/1.0.0" (echo 32-byte pings), "/ipfs/id/1.0.0" (one identify message) and
// "/varnel/interop/sink/1.0.0" (check the bulk pattern, answer "y" and the byte count, or "n").
#pragma once

#include <signal.h>

#include <array>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gnutls/crypto.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "../support/process.hpp"
#include "p2p/core/identity.hpp"
#include "p2p/core/multiaddr.hpp"
#include "p2p/core/multistream.hpp"
#include "p2p/core/peer_id.hpp"
#include "p2p/protocols/identify/wire.hpp"
#include "varnel/quic_transport.hpp"

namespace varnel::interop {

using namespace std::chrono_literals;
using nlohmann::json;

// ping selects this name, handle compares against it and accept_loop advertises it, so all of them
// follow this constant. The js side has to use the same text.
inline constexpr const char* ping_protocol = "/ipfs/ping/1.0.0";
inline constexpr const char* sink_protocol = "/varnel/interop/sink/1.0.0";

// Byte i of a bulk transfer, as quic_peer.mjs writes it.
inline std::uint8_t pattern_byte(std::uint64_t i) {
    // The sum is cut to its low 8 bits. i * 31 alone repeats every 256 bytes, which would hide a
    // lost or swapped block of that length times n; the second term shifts the pattern by one
    // every 65536 bytes. Byte 1 is 31, byte 65536 is 0 + 1 = 1, where byte 0 is 0.
    return static_cast<std::uint8_t>(i * 31 + i / 65536);
}

// Drives one Node process in strict turns: one line out, one line back. Answers carry no number
// that ties them to a command, so calls from two threads at once could take each other's answers.
class JsPeer {
  public:
    // Blocks until the script has printed its first line, which holds its peer id and listen
    // addresses, so a constructed JsPeer can be dialled at once. Throws if that takes longer than
    // 30 s.
    explicit JsPeer(std::vector<std::string> flags = {})
        : process_(VARNEL_NODE, with_script(std::move(flags)),
                   {.stdin_pipe = true, .stderr_pipe = false}) {
        const json hello = read_json(30s);
        peer_ = *p2p::PeerId::parse(hello.at("peer").get<std::string>());
        address_ = *p2p::Multiaddr::parse(hello.at("addrs").at(0).get<std::string>());
    }

    const p2p::PeerId& peer() const { return peer_; }
    // The listen address, ending in /p2p/<peer>.
    const p2p::Multiaddr& address() const { return address_; }

    // dump() without an indent gives a single line and escapes newlines inside strings, so the
    // added newline ends the command. A call that threw for lateness may still be answered, and
    // the next call would read that answer as its own; give up the peer after such a throw.
    json call(const json& command, std::chrono::milliseconds limit = 60s) {
        if (!process_.write(command.dump() + "\n"))
            throw std::runtime_error("write to node failed");
        return read_json(limit);
    }

    // Ends the process at once, without a word to anyone it is connected to.
    void kill_now() { process_.stop(SIGKILL); }

  private:
    static std::vector<std::string> with_script(std::vector<std::string> flags) {
        // The script goes first because Node takes options placed before it as its own and passes
        // those after it to the script.
        flags.insert(flags.begin(), std::string(VARNEL_INTEROP_DIR) + "/quic_peer.mjs");
        return flags;
    }

    json read_json(std::chrono::milliseconds limit) {
        const auto line = process_.stdout_line(limit);
        if (!line) {
            if (process_.ended(0)) throw std::runtime_error("js peer ended");
            throw std::runtime_error("js peer did not answer in time");
        }
        return json::parse(*line);
    }

    varnel::testing::ChildProcess process_;
    p2p::PeerId peer_ = p2p::PeerId::random();
    p2p::Multiaddr address_;
};

// One 32-byte ping over a fresh stream of `muxer`.
inline asio::awaitable<p2p::Result<void>> ping(p2p::Muxer& muxer) {
    auto stream = co_await muxer.open_stream();
    if (!stream) co_return p2p::fail(stream.error());
    std::vector<std::string> protocols{ping_protocol};
    auto selected = co_await p2p::multistream::select(**stream, std::move(protocols));
    if (!selected) co_return p2p::fail(selected.error());
    std::array<std::uint8_t, 32> payload, answer;
    // A new random payload per ping means that leftover bytes or a fixed reply cannot pass for the
    // echo.
    gnutls_rnd(GNUTLS_RND_NONCE, payload.data(), payload.size());
    if (auto w = co_await (*stream)->write(payload); !w) co_return w;
    if (auto r = co_await p2p::read_exact(**stream, answer); !r) co_return r;
    if (payload != answer) co_return p2p::fail(p2p::Errc::protocol_violation);
    // Our side closes first because an echo loop like the one in handle runs until its read fails
    // and then closes in turn. Without this the read below would wait for an end that the remote
    // has no reason to send.
    if (auto c = co_await (*stream)->close(); !c) co_return c;
    std::array<std::uint8_t, 8> rest;
    auto end = co_await (*stream)->read_some(rest);  // the remote ends its side in turn
    if (!end) co_return p2p::fail(end.error());
    co_return p2p::Result<void>{};
}

// What the remote says about itself over identify.
inline asio::awaitable<p2p::Result<p2p::identify::Message>> identify(p2p::Muxer& muxer) {
    auto stream = co_await muxer.open_stream();
    if (!stream) co_return p2p::fail(stream.error());
    std::vector<std::string> protocols{std::string(p2p::identify::protocol_name)};
    auto selected = co_await p2p::multistream::select(**stream, std::move(protocols));
    if (!selected) co_return p2p::fail(selected.error());
    co_return co_await p2p::identify::receive(**stream);
}

// Our end of the tests: two threads run io_ while the test thread blocks on futures in listen and
// run. Those calls belong on the test thread, since on an io_ thread they would block one of the
// two workers that must finish the job.
class RawNode {
  public:
    RawNode()
        : work_(asio::make_work_guard(io_)),
          transport_(*create_quic_transport(identity_, io_.get_executor())) {
        // The threads start in the constructor's body, when all members exist. work_ keeps run()
        // from returning while there is nothing to do yet.
        for (auto& thread : threads_) thread = std::thread([this] { io_.run(); });
    }
    ~RawNode() {
        // The listener and connections are closed on io_, and get() waits for that before the
        // context is stopped. listener_ is null if listen was never called.
        asio::co_spawn(
            io_,
            [this]() -> asio::awaitable<void> {
                if (listener_) listener_->close();
                std::lock_guard lock(mutex_);
                for (auto& connection : connections_) connection.muxer->close();
                co_return;
            },
            asio::use_future)
            .get();
        work_.reset();
        // stop() makes run() return even with coroutines still suspended, so the joins can finish.
        // They must come before the members go, because the threads use them.
        io_.stop();
        for (auto& thread : threads_) thread.join();
    }

    const p2p::Keypair& identity() const { return identity_; }
    p2p::Transport& transport() { return *transport_; }
    asio::io_context& io() { return io_; }

    // Listens on loopback and serves every inbound connection; returns the address with /p2p/.
    p2p::Multiaddr listen() {
        listener_ = *transport_->listen(*p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
        // Port 0 lets the system choose, and the first event tells the choice. It is taken before
        // accept_loop starts, so that two readers never wait on next() together and address_ is
        // set before the loop reads it.
        auto first = asio::co_spawn(io_, listener_->next(), asio::use_future).get();
        address_ = std::get<p2p::ListenerNewAddress>(first).address;
        asio::co_spawn(io_, accept_loop(), asio::detached);
        return address_.with_peer_id(identity_.peer_id());
    }

    struct Inbound {
        p2p::PeerId peer;
        std::shared_ptr<p2p::Muxer> muxer;
        std::shared_ptr<std::promise<std::error_code>> ended;  // why the connection ended
        std::shared_future<std::error_code> ended_future;
    };

    // Returns a copy, so the caller can go through it while accept_loop appends. The copies share
    // muxers and futures with the originals.
    std::vector<Inbound> inbound() {
        std::lock_guard lock(mutex_);
        return connections_;
    }

    // Waits (at most `limit`) until `count` inbound connections have arrived.
    bool wait_for_inbound(std::size_t count, std::chrono::seconds limit = 30s) {
        // Polls every 20 ms. Entries are not removed when a connection ends, so the count is of
        // arrivals, not of connections still open.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (inbound().size() >= count) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    template <typename T>
    T run(asio::awaitable<T> task) {
        // co_spawn needs a default value to pass on when a coroutine throws; optional supplies one
        // for a T that has none. An exception comes out of get(), so the dereference below is
        // reached with a value present. The task is a parameter, not a capture, so the coroutine's
        // frame owns it.
        auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
            co_return co_await std::move(inner);
        };
        return std::move(*asio::co_spawn(io_, wrapped(std::move(task)), asio::use_future).get());
    }

  private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto event = co_await listener_->next();
            if (std::holds_alternative<p2p::ListenerClosed>(event)) co_return;
            auto* incoming = std::get_if<p2p::ListenerIncoming>(&event);
            if (!incoming) continue;
            // Shared between the record, through which tests wait, and serve, which fulfils it.
            auto ended = std::make_shared<std::promise<std::error_code>>();
            Inbound record{incoming->connection.remote_peer,
                           std::shared_ptr<p2p::Muxer>(std::move(incoming->connection.muxer)),
                           ended, ended->get_future().share()};
            {
                // The lock has its own block so that it is released before the next co_await,
                // where the coroutine may resume on the other thread.
                std::lock_guard lock(mutex_);
                connections_.push_back(record);
            }
            p2p::identify::Info info{
                identity_.public_key(),
                "ipfs/0.1.0",
                "varnel-interop-test",
                {address_},
                {ping_protocol, std::string(p2p::identify::protocol_name), sink_protocol},
                incoming->connection.remote_address};
            asio::co_spawn(io_, serve(record.muxer, ended, std::move(info)), asio::detached);
        }
    }

    static asio::awaitable<void> serve(std::shared_ptr<p2p::Muxer> muxer,
                                       std::shared_ptr<std::promise<std::error_code>> ended,
                                       p2p::identify::Info info) {
        for (;;) {
            auto stream = co_await muxer->accept_stream();
            if (!stream) {
                // Runs once, as the loop ends here; setting a promise twice would throw.
                ended->set_value(stream.error());
                co_return;
            }
            // Streams get their own coroutine and their own copy of info, so a long bulk transfer
            // does not hold up a ping on the same connection.
            asio::co_spawn(co_await asio::this_coro::executor, handle(std::move(*stream), info),
                           asio::detached);
        }
    }

    static asio::awaitable<void> handle(p2p::StreamPtr stream, p2p::identify::Info info) {
        std::vector<std::string> supported{ping_protocol, std::string(p2p::identify::protocol_name),
                                           sink_protocol};
        auto protocol = co_await p2p::multistream::accept(*stream, std::move(supported));
        if (!protocol) co_return;  // the stream is reset as it goes
        if (*protocol == p2p::identify::protocol_name) {
            co_await p2p::identify::send(*stream, info);
            co_return;
        }
        if (*protocol == ping_protocol) {
            std::array<std::uint8_t, 32> payload;
            // Echoes any number of pings until the read fails, which is also how the remote's
            // close shows. Fewer than 32 bytes at the end are not echoed.
            while (co_await p2p::read_exact(*stream, payload)) {
                if (!co_await stream->write(payload)) co_return;
            }
            co_await stream->close();
            co_return;
        }
        // The sink is what remains of the three supported protocols.
        std::vector<std::uint8_t> buffer(256 * 1024);
        std::uint64_t offset = 0;
        bool intact = true;
        for (;;) {
            auto n = co_await stream->read_some(buffer);
            // An error ends the stream without an answer, while a read of 0 bytes is the regular
            // end and leads to one.
            if (!n) co_return;
            if (*n == 0) break;
            for (std::size_t i = 0; i < *n; ++i)
                intact = intact && buffer[i] == pattern_byte(offset + i);
            // offset carries the position across reads: after a first read of 1000 bytes,
            // buffer[0] is checked against pattern_byte(1000). After a mismatch the loop still
            // drains the stream, so the sender can finish and read the "n".
            offset += *n;
        }
        const std::string answer = intact ? "y" + std::to_string(offset) : "n";
        co_await stream->write(p2p::as_bytes(answer));
        co_await stream->close();
    }

    // The order of the members matters: identity_ and io_ come before work_ and transport_, which
    // are initialised from them.
    p2p::Keypair identity_ = p2p::Keypair::generate_ed25519();
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    TransportHandle transport_;
    p2p::ListenerPtr listener_;
    p2p::Multiaddr address_;
    std::thread threads_[2];
    // Guards connections_, which accept_loop fills on an io_ thread and the test thread reads.
    std::mutex mutex_;
    std::vector<Inbound> connections_;
};

}  // namespace varnel::interop
