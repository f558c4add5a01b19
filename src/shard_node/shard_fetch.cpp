/*
 * Downloads one shard from the peers that seed it. A single loop feeds the SwarmDownload machine
 * with time, seeders and results, then carries out the actions it hands back. Requests and piece
 * stores run as detached tasks on the loop's executor; they share a Fetch with it, report to the
 * machine and wake the loop. Hashing and file access go to the worker pool. The part file must be
 * opened, on adopted metadata, before pieces are stored. Once the machine is complete and no store
 * is pending, the node state finishes the file and registers it for seeding.
 */
#include "varnel/shard_fetch.hpp"

#include <csignal>
#include <deque>
#include <map>
#include <memory>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "varnel/console.hpp"
#include "varnel/node_driver.hpp"
#include "varnel/part_file.hpp"
#include "varnel/shard_exchange.hpp"

namespace varnel {
namespace {

using Clock = std::chrono::steady_clock;

// Everything one fetch shares with the tasks it spawns (requests, piece stores); a task that
// ends after the fetch finds `finished` set and leaves the rest alone.
struct Fetch {
    Fetch(std::string filename, SwarmDownloadConfig config, asio::any_io_executor executor)
        : machine(std::move(filename), config, Clock::now()), wake(executor) {}

    SwarmDownload machine;
    asio::steady_timer wake;
    bool dirty = true;  // something changed since the loop last looked
    bool finished = false;
    std::map<p2p::PeerId, std::vector<p2p::Multiaddr>> addresses;
    std::shared_ptr<PartFile> part;
    std::optional<ShardError> failure;              // ends the download
    std::deque<SwarmDownload::StorePiece> waiting;  // pieces the pool had no room for yet
    std::size_t storing = 0;
    std::function<void(std::vector<std::uint8_t>&&)> recycle;  // a stored piece's buffer

    // The flag matters when the loop is not asleep: cancel then has no wait to end, and without
    // the flag the loop would sleep over the change.
    void touch() {
        dirty = true;
        wake.cancel();
    }
};

void print(const SwarmDownload::Line& line) {
    if (line.error) {
        console::err(line.text);
    } else {
        console::out(line.text);
    }
}

// Ignoring SIGXFSZ turns a write past a file-size limit into an EFBIG error that the
// download reports, instead of a signal that ends the node.
void ignore_file_size_signal() {
    static const bool ignored = [] {
        std::signal(SIGXFSZ, SIG_IGN);
        return true;
    }();
    (void)ignored;
}

void send_request(const std::shared_ptr<Fetch>& fetch, const ShardFetchNetwork& network,
                  SwarmDownload::Request request, const asio::any_io_executor& executor) {
    // A copy, because a later search may add to this peer's list while the request is under way.
    auto addresses = fetch->addresses[request.peer];
    asio::co_spawn(
        executor,
        [fetch, send = network.send, request = std::move(request),
         addresses = std::move(addresses)]() mutable -> asio::awaitable<void> {
            auto answer = co_await send(request.peer, addresses, std::move(request.message));
            if (fetch->finished) co_return;
            if (answer) {
                fetch->machine.on_answer(request.token, std::move(*answer), Clock::now());
            } else {
                fetch->machine.on_failure(request.token, answer.error(), Clock::now());
            }
            fetch->touch();
        },
        asio::detached);
}

void store_piece(const std::shared_ptr<Fetch>& fetch, node::WorkerPool& pool,
                 SwarmDownload::StorePiece piece, const asio::any_io_executor& executor) {
    // Counted before the task starts, so the loop's comparison with the pool's capacity includes
    // it at once.
    ++fetch->storing;
    asio::co_spawn(
        executor,
        [fetch, &pool, piece = std::move(piece)]() mutable -> asio::awaitable<void> {
            struct Checked {
                SwarmDownload::PieceCheck check;
                std::error_code error;
            };
            // Read here on the executor, so that the pool thread does not touch the machine.
            const std::uint64_t piece_size = fetch->machine.metadata()->piece_size;
            // The piece is captured by reference: it stays in this suspended task, so its bytes
            // are still there to recycle, or to queue again if the pool refuses the job.
            auto check = [part = fetch->part, &piece, piece_size] {
                // Hashing first keeps corrupt bytes out of the part file.
                if (exchange::sha256_hex(piece.data) != piece.expected_hash) {
                    return Checked{SwarmDownload::PieceCheck::Corrupt, {}};
                }
                auto written = part->write_piece(piece.index, piece_size, piece.data);
                if (!written)
                    return Checked{SwarmDownload::PieceCheck::WriteFailed, written.error()};
                return Checked{SwarmDownload::PieceCheck::Stored, {}};
            };
            auto checked = co_await pool.run(std::move(check));
            --fetch->storing;
            // An empty result means the job did not run, so the piece keeps its bytes for another
            // try. After a run the buffer is handed back even if the fetch has ended.
            if (checked && fetch->recycle) fetch->recycle(std::move(piece.data));
            if (fetch->finished) co_return;
            if (!checked) {
                fetch->waiting.push_back(std::move(piece));
            } else {
                // Stores can fail side by side; the first error is the one reported. A corrupt
                // piece does not set `failure`, it is only reported to the machine.
                if (checked->check == SwarmDownload::PieceCheck::WriteFailed && !fetch->failure) {
                    fetch->failure = shard_errors::WriteFailed{checked->error};
                }
                fetch->machine.on_piece_checked(piece.peer, piece.index, checked->check,
                                                Clock::now());
            }
            fetch->touch();
        },
        asio::detached);
}

// Waits `delay` on the strand.
asio::awaitable<void> pause(std::chrono::milliseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

// Returns the finished file's path, or the error that ended the fetch. Fetch has no lock, so the
// caller's executor must run its tasks one at a time. Store tasks hold `pool` by reference and can
// outlast this call, so the pool must outlive them.
asio::awaitable<std::expected<std::filesystem::path, ShardError>> fetch_shard(
    ShardNodeState& state, node::WorkerPool& pool, ShardFetchNetwork network, std::uint32_t shard,
    ShardFetchOptions options) {
    ignore_file_size_signal();
    const auto executor = co_await asio::this_coro::executor;
    const std::string filename = shard_file_name(shard);
    const std::filesystem::path target = state.shards_dir / filename;
    auto fetch = std::make_shared<Fetch>(filename, options.download, executor);
    fetch->recycle = std::move(network.recycle);
    // The destructor runs on each way out, early returns and exceptions included, so tasks still
    // running learn that the fetch is over.
    struct Finish {
        std::shared_ptr<Fetch> fetch;
        ~Finish() {
            fetch->finished = true;
            fetch->wake.cancel();
        }
    } finish{fetch};

    console::out(fmt::format("[TORRENT] 🔎 Looking for seeders of shard {} ({})", shard, filename));
    const auto started = Clock::now();
    // Starting the give-up clock now covers a shard for which no seeder ever turns up.
    auto last_live = started;
    std::optional<Clock::time_point> last_search;
    const auto first_wait = std::min(options.first_rediscover, options.rediscover);
    auto search_wait = first_wait;
    bool searched_in_vain = false;  // since a seeder last served
    bool resuming = false;
    std::string info_hash;

    // Stores in progress or queued hold the loop open, so the file is not completed while a pool
    // job may still write to it.
    while (fetch->machine.phase() != SwarmDownload::Phase::Complete || fetch->storing > 0 ||
           !fetch->waiting.empty()) {
        auto now = Clock::now();
        if (fetch->machine.live_seeders() > 0) {
            last_live = now;
            search_wait = first_wait;
            searched_in_vain = false;
        }
        if (fetch->machine.live_seeders() == 0 &&
            (!last_search || now - *last_search >= search_wait)) {
            last_search = now;
            auto seeders = co_await network.find_seeders(shard);
            now = Clock::now();
            for (auto& seeder : seeders) {
                if (seeder.peer == state.peer_id) continue;
                auto& known = fetch->addresses[seeder.peer];
                for (auto& a : seeder.addresses) {
                    if (std::find(known.begin(), known.end(), a) == known.end()) known.push_back(a);
                }
                fetch->machine.add_seeder(seeder.peer, now);
            }
            if (fetch->machine.live_seeders() == 0) {
                // Giving up is decided only right after a search that left no live seeder, not
                // during a wait.
                if (now - last_live >= options.give_up_after) {
                    co_return std::unexpected(
                        shard_errors::NoSeeder{filename, options.give_up_after});
                }
                // The first vain search keeps the wait and later ones double it up to the cap:
                // with first_rediscover at 5 s and rediscover at 60 s, the waits are 5, 10, 20,
                // 40, then 60 s.
                if (searched_in_vain) search_wait = std::min(2 * search_wait, options.rediscover);
                searched_in_vain = true;
                console::out(
                    fmt::format("[TORRENT] No seeder of {} found yet; asking again in {:.1f} s",
                                filename, search_wait.count() / 1000.0));
            }
        }

        fetch->machine.tick(now);
        auto actions = fetch->machine.take_actions(now);
        if (actions.adopted && !resuming) {
            resuming = true;
            const TorrentMetadata metadata = *actions.adopted;
            info_hash = metadata.info_hash;
            for (const auto& line : actions.lines) print(line);
            actions.lines.clear();
            // Open (or reopen) the part file and find the pieces an earlier run verified.
            std::optional<
                std::expected<std::pair<std::shared_ptr<PartFile>, std::vector<bool>>, ShardError>>
                opened;
            // The result has two layers: an empty optional means the pool took no job, and the
            // open is tried again after a tick; an error inside it is the open's own and ends the
            // fetch.
            while (!opened) {
                auto open = [target, metadata]()
                    -> std::expected<std::pair<std::shared_ptr<PartFile>, std::vector<bool>>,
                                     ShardError> {
                    auto part = PartFile::open(target, metadata);
                    if (!part) return std::unexpected(part.error());
                    auto held = part->scan(metadata);
                    return std::pair{std::make_shared<PartFile>(std::move(*part)), std::move(held)};
                };
                opened = co_await pool.run(std::move(open));
                if (!opened) co_await pause(options.tick);
            }
            if (!*opened) co_return std::unexpected(opened->error());
            fetch->part = (*opened)->first;
            const auto peers = fetch->machine.pieces_by_peer();
            state.downloads.erase(info_hash);  // a failed earlier attempt starts afresh
            // The peer passed here is just the first in map order; source_peer is set at the end
            // to the one with the most pieces.
            state.start_download(shard, fetch->addresses.begin()->first, info_hash);
            DownloadState& download = state.downloads.at(info_hash);
            download.metadata = metadata;
            download.part_file = fetch->part->path();
            fetch->machine.on_resumed((*opened)->second, Clock::now());
            fetch->dirty = true;
            continue;
        }
        for (const auto& line : actions.lines) print(line);
        for (auto& request : actions.requests)
            send_request(fetch, network, std::move(request), executor);
        for (auto& piece : actions.store) store_piece(fetch, pool, std::move(piece), executor);
        // store_piece raises `storing`, so this stops at the pool's capacity; a piece refused
        // again returns to the queue.
        while (!fetch->waiting.empty() && fetch->storing < pool.capacity()) {
            auto piece = std::move(fetch->waiting.front());
            fetch->waiting.pop_front();
            store_piece(fetch, pool, std::move(piece), executor);
        }
        // `finished` is set before the cleanup so that late tasks leave the machine alone. The
        // part file is removed as well, so a later attempt does not resume from it.
        if (fetch->failure) {
            console::err(
                fmt::format("[TORRENT] ✗ Download of {} failed: {}", filename, *fetch->failure));
            fetch->finished = true;
            fetch->part->remove();
            state.downloads.erase(info_hash);
            co_return std::unexpected(*fetch->failure);
        }
        if (auto line = fetch->machine.progress_line(now)) console::out(*line);

        // Nothing suspends between this check and the start of the wait, so no task can slip a
        // change in between; a later change cancels the wait.
        if (!fetch->dirty) {
            // Without a seeder, the next search may be due before the next tick.
            auto wait = std::chrono::duration_cast<Clock::duration>(options.tick);
            if (fetch->machine.live_seeders() == 0 && last_search) {
                // With a tick of 5 s, a search_wait of 4 s and the last search 1 s ago, the sleep
                // is 3 s. A search that outlasted its wait gives a negative value, and the timer
                // then expires at once.
                wait = std::min(wait, *last_search + search_wait - now);
            }
            fetch->wake.expires_after(wait);
            std::error_code ignored;
            co_await fetch->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
        fetch->dirty = false;
    }

    // Every piece is in the part file: complete through the node's state.
    const TorrentMetadata metadata = *fetch->machine.metadata();
    const auto by_peer = fetch->machine.pieces_by_peer();
    DownloadState& download = state.downloads.at(info_hash);
    download.pieces_on_disk.assign(metadata.pieces.size(), true);
    download.pieces_received = metadata.pieces.size();
    if (!by_peer.empty()) {
        download.source_peer =
            std::max_element(by_peer.begin(), by_peer.end(), [](auto& a, auto& b) {
                return a.second < b.second;
            })->first;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::string sources;
    for (const auto& [peer, count] : by_peer) {
        sources +=
            fmt::format("{}{} {} pieces", sources.empty() ? "" : ", ", peer.to_base58(), count);
    }
    console::out(fmt::format(
        "[TORRENT] ✓ Fetched {}: {} in {:.1f} s ({:.1f} MB/s), {} pieces "
        "resumed, from {} seeder{}: {}",
        filename, shard_size_text(metadata.file_size), seconds,
        seconds > 0 ? static_cast<double>(metadata.file_size) / 1048576.0 / seconds : 0.0,
        fetch->machine.pieces_resumed(), by_peer.size(), by_peer.size() == 1 ? "" : "s",
        sources.empty() ? "none" : sources));

    std::optional<std::expected<std::optional<std::filesystem::path>, ShardError>> written;
    while (!written) {
        // The job uses references into the node state, so the download's entry must stay in place
        // until the pool has answered.
        auto write = [&state, &download] { return state.write_completed_download(download); };
        written = co_await pool.run(std::move(write));
        if (!written) co_await pause(options.tick);
    }
    // Unlike a failed piece write, this leaves the entry in state.downloads; a later fetch with
    // the same info hash erases it before starting its own.
    if (!*written) {
        console::err(
            fmt::format("[TORRENT] ✗ Download of {} failed: {}", filename, written->error()));
        co_return std::unexpected(written->error());
    }
    state.register_completed_download(info_hash);
    fetch->part.reset();
    if (auto info = ShardNodeState::create_torrent_file_info(target)) {
        console::out(fmt::format("[TORRENT] ✓ Seeding {} (hash: {})", info->filename,
                                 info->info_hash.substr(0, 16)));
        // Copied first, because *info is moved into the map in the same call.
        std::string key = info->info_hash;
        state.torrent_files.insert_or_assign(std::move(key), std::move(*info));
    }
    co_return target;
}

}  // namespace varnel
