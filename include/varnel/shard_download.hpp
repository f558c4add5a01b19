// The downloading side of the shard-file exchange as a state machine without I/O: seeders and
// their answers go in, with the current time; requests to send, pieces to check and store,
// and console lines come out. The driver (shard_fetch) does the sending, hashing and writing.
//
// Course of a download of one file (`filename`):
// 1. Every seeder is asked ListFiles; the entry with our file name gives the seeder's info
//    hash and size (a seeder without the file leaves the download).
// 2. Each seeder is asked for that info hash's metadata, which must pass check_metadata. The
//    first valid metadata is adopted when a second seeder sends the same, or when no other
//    seeder can still answer, or `metadata_wait` after it came; seeders whose metadata differs
//    from the adopted one leave the download. Adoption is reported once (Actions::adopted);
//    the driver then reports the pieces it already holds (on_resumed).
// 3. Pieces are requested from every seeder that has the adopted metadata, lowest missing
//    index first, at most `window_per_seeder` per seeder and `max_in_flight` in all (pieces
//    being checked count too, so the bytes held are bounded). A piece of the wrong length is
//    a fault at once; one of the right length goes to the driver with its expected hash
//    (Actions::store) and comes back as on_piece_checked.
// 4. A corrupt piece is thrown away and asked of another seeder (the sender avoided for it
//    while others can serve it); the sender's fault is counted and reported by name, and at
//    `max_faults` it is dropped. A failed request (timeout, closed connection, refusal) puts
//    the seeder in a backoff; after `max_failures` backoffs in a row without an answer it is
//    dropped. A seeder with requests out and no answer for its stall limit is stalled: its
//    pieces go to the others, and it gets new requests only once it answers again. A late
//    answer is still used when its piece is still missing. The stall limit is `stall_timeout`,
//    or three times the seeder's recent time between answers when that is longer, so a seeder
//    on a slow link is not taken for a silent one.
//    A seeder's window opens like a congestion window: `first_window` requests at first, one
//    more with each piece it answers (up to `window_per_seeder`), halved when it stalls; so a
//    slow seeder is never asked more than it can answer before its requests time out.
// 5. When every piece is stored the download is complete.
//
// Console lines (Actions::lines) name peers by their base58 PeerId; the progress line comes
// at most once a second (progress_line). Nothing here reads a clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "p2p/core/peer_id.hpp"
#include "varnel/shard_listener.hpp"

namespace varnel {

struct SwarmDownloadConfig {
    std::size_t window_per_seeder = 8;              // piece requests in flight per seeder
    std::size_t first_window = 1;                   // a seeder's window before its answers
    std::size_t max_in_flight = 32;                 // pieces requested or being checked
    std::chrono::milliseconds stall_timeout{5000};  // no answer with requests out
    std::chrono::milliseconds metadata_wait{2000};  // first metadata waits for a second
    std::chrono::milliseconds retry_delay{500};     // first backoff, doubled each time
    unsigned max_faults = 3;                        // bad pieces or metadata: dropped
    unsigned max_failures = 3;                      // backoffs in a row: dropped
};

class SwarmDownload {
  public:
    using Time = std::chrono::steady_clock::time_point;

    enum class Phase {
        Metadata,  // finding seeders of the file and its metadata
        Resume,    // metadata adopted; waiting for on_resumed
        Pieces,    // fetching pieces
        Complete,  // every piece stored
    };
    // A request to send; its answer or failure comes back with the token.
    struct Request {
        std::uint64_t token = 0;
        p2p::PeerId peer;
        TorrentMessage message;
    };
    // A piece of the right length to hash, compare with `expected_hash` and store.
    struct StorePiece {
        p2p::PeerId peer;
        std::uint64_t index = 0;
        std::string expected_hash;
        std::vector<std::uint8_t> data;
    };
    struct Line {
        bool error = false;  // for standard error
        std::string text;
    };
    struct Actions {
        std::vector<Request> requests;
        std::vector<StorePiece> store;
        std::vector<Line> lines;
        std::optional<TorrentMetadata> adopted;  // once, when the metadata is adopted
    };
    enum class PieceCheck { Stored, Corrupt, WriteFailed };

    SwarmDownload(std::string filename, SwarmDownloadConfig config, Time now);

    // A seeder found for the file; known peers (even dropped ones) are ignored.
    void add_seeder(const p2p::PeerId& peer, Time now);
    // The answer to the request `token`.
    void on_answer(std::uint64_t token, TorrentMessage answer, Time now);
    // The request `token` failed (`why` for the console: "Timeout", "ConnectionClosed", ...).
    void on_failure(std::uint64_t token, const std::string& why, Time now);
    // The pieces the driver already holds for the adopted metadata (one flag per piece; a
    // list of another length counts as none held).
    void on_resumed(const std::vector<bool>& held, Time now);
    // The driver's check of a piece from `store`: stored, corrupt (its hash differs), or not
    // stored because the write failed (the download cannot go on: see write_failure).
    void on_piece_checked(const p2p::PeerId& peer, std::uint64_t index, PieceCheck check, Time now);
    // Stall detection and the end of backoffs and of the metadata wait.
    void tick(Time now);

    // What to do now: new requests (as windows allow), pieces to store, lines to print.
    Actions take_actions(Time now);
    // "[TORRENT] ⏬ {file}: {pct:.1f}% ({done}/{total} pieces) | {rate:.1f} MB/s | {left} left
    // | {n} seeders" at most once a second while pieces are fetched.
    std::optional<std::string> progress_line(Time now);

    Phase phase() const { return phase_; }
    const std::optional<TorrentMetadata>& metadata() const { return adopted_; }
    // Seeders that can still serve (known, not dropped, not without the file).
    std::size_t live_seeders() const;
    // Pieces stored, and those that were already held at resume.
    std::uint64_t pieces_done() const { return done_count_; }
    std::uint64_t pieces_resumed() const { return resumed_count_; }
    // Pieces each peer sent that were stored, in PeerId order.
    std::map<p2p::PeerId, std::uint64_t> pieces_by_peer() const;

  private:
    enum class Stage { NeedList, Listing, NeedMetadata, FetchingMetadata, Candidate, Ready, Gone };
    enum class Kind { List, Metadata, Piece };
    struct Seeder {
        explicit Seeder(p2p::PeerId id) : peer(std::move(id)) {}
        p2p::PeerId peer;
        Stage stage = Stage::NeedList;
        std::optional<TorrentFileInfo> listed;
        std::optional<TorrentMetadata> candidate;
        Time candidate_at{};
        std::size_t in_flight = 0;  // piece requests out
        std::size_t window = 0;     // piece requests it may have out (set when it is added)
        Time progress_at{};         // last answer, or when requests went out to an idle one
        std::chrono::steady_clock::duration answer_gap{};  // recent time between piece answers
        bool stalled = false;
        Time retry_at{};  // in a backoff until then
        bool in_backoff = false;
        unsigned failures = 0;  // backoffs in a row
        unsigned faults = 0;
        std::uint64_t stored = 0;
    };
    struct Outstanding {
        std::size_t seeder;
        Kind kind;
        std::uint64_t index = 0;
    };
    enum class PieceState : std::uint8_t { Missing, Requested, Checking, Done };
    struct Piece {
        PieceState state = PieceState::Missing;
        std::uint64_t owner = 0;         // token of the request it waits for
        std::vector<std::size_t> avoid;  // seeders that sent it corrupt
    };

    Seeder* seeder_of(const p2p::PeerId& peer);
    std::size_t index_of(const Seeder& s) const;
    bool usable(const Seeder& s, Time now) const;
    std::chrono::steady_clock::duration stall_limit(const Seeder& s) const;
    void issue(std::size_t seeder, Kind kind, std::uint64_t index, TorrentMessage message);
    void answer_list(Seeder& s, TorrentMessage::FileList& list);
    void answer_metadata(Seeder& s, TorrentMetadata& metadata, Time now);
    void answer_piece(Seeder& s, std::uint64_t token, const Outstanding& out,
                      TorrentMessage::PieceData& piece);
    void request_failed(Seeder& s, const Outstanding& out, const std::string& why, Time now);
    void fault(Seeder& s, const std::string& what);
    void drop(Seeder& s, const std::string& why);
    void release(std::uint64_t token, const Outstanding& out);
    void try_adopt(Time now);
    void assign_pieces(Time now);
    std::optional<std::uint64_t> pick_piece(std::size_t seeder) const;
    void say(std::string text) { actions_.lines.push_back({false, std::move(text)}); }
    void warn(std::string text) { actions_.lines.push_back({true, std::move(text)}); }

    std::string filename_;
    SwarmDownloadConfig config_;
    Phase phase_ = Phase::Metadata;
    std::vector<Seeder> seeders_;
    std::map<std::uint64_t, Outstanding> outstanding_;  // by token
    std::uint64_t next_token_ = 1;
    std::optional<TorrentMetadata> adopted_;
    std::vector<Piece> pieces_;
    std::set<std::uint64_t> missing_;  // pieces in state Missing
    std::size_t busy_pieces_ = 0;      // Requested or Checking
    std::uint64_t done_count_ = 0;
    std::uint64_t resumed_count_ = 0;
    std::uint64_t bytes_fetched_ = 0;  // stored in this run
    Time pieces_started_{};
    std::optional<Time> last_progress_;
    std::size_t rotation_ = 0;
    Actions actions_;
};

}  // namespace varnel
