/*
 * Fetches one named file in pieces from several peers at once, without sending or writing anything
 * itself. Requests and pieces to store pile up in actions_, which take_actions hands to the
 * caller; the outcome comes back through on_answer, on_failure and on_piece_checked, and tick
 * handles silence. Each seeder goes through file list and metadata; try_adopt then settles on one
 * version of the contents, and pieces are requested only after on_resumed has said which are
 * already held. Whenever a piece changes state, missing_ and busy_pieces_ must change with it:
 * missing_ holds the Missing ones, busy_pieces_ counts those Requested or Checking.
 */
#include "varnel/shard_download.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "varnel/shard_exchange.hpp"
#include "varnel/utf8.hpp"

namespace varnel {
namespace {

std::string peer_text(const p2p::PeerId& peer) {
    return peer.to_base58();
}

// The parts of metadata that describe the file's contents ("announce" is carried along only).
bool same_contents(const TorrentMetadata& a, const TorrentMetadata& b) {
    return a.info_hash == b.info_hash && a.filename == b.filename && a.file_size == b.file_size &&
           a.piece_size == b.piece_size && a.pieces == b.pieces;
}

std::string duration_text(double seconds) {
    // The negated comparison also catches NaN, which must not reach the integer cast. The upper
    // limit is 99:59:59 in seconds.
    if (!(seconds >= 0) || seconds > 359999) return "--:--";
    const auto whole = static_cast<std::uint64_t>(seconds + 0.5);
    if (whole >= 3600)
        return fmt::format("{}:{:02}:{:02}", whole / 3600, whole / 60 % 60, whole % 60);
    return fmt::format("{}:{:02}", whole / 60, whole % 60);
}

}  // namespace

SwarmDownload::SwarmDownload(std::string filename, SwarmDownloadConfig config, Time)
    : filename_(std::move(filename)), config_(config) {}

// The pointer goes into the vector seeders_, so it is good only until add_seeder appends again.
// Anything that must last longer, such as an Outstanding entry, keeps the index instead.
SwarmDownload::Seeder* SwarmDownload::seeder_of(const p2p::PeerId& peer) {
    for (auto& s : seeders_) {
        if (s.peer == peer) return &s;
    }
    return nullptr;
}

// Works only for a reference into seeders_ itself; a copy of a Seeder would give a meaningless
// index. Indexes stay valid because seeders are appended and never erased, even when they are
// Gone.
std::size_t SwarmDownload::index_of(const Seeder& s) const {
    return static_cast<std::size_t>(&s - seeders_.data());
}

// A peer already known is left as it is, so one that was dropped does not come back in with clean
// counters. window_per_seeder must be at least 1, or the bounds of the clamp would cross.
void SwarmDownload::add_seeder(const p2p::PeerId& peer, Time now) {
    if (seeder_of(peer)) return;
    Seeder s(peer);
    s.progress_at = now;
    s.window = std::clamp<std::size_t>(config_.first_window, 1, config_.window_per_seeder);
    seeders_.push_back(std::move(s));
}

// Seeders that are stalled or in backoff still count, since they may serve again; only Gone is
// final.
std::size_t SwarmDownload::live_seeders() const {
    return static_cast<std::size_t>(std::count_if(
        seeders_.begin(), seeders_.end(), [](const Seeder& s) { return s.stage != Stage::Gone; }));
}

// Counts pieces that passed their check and were stored, not pieces sent. Seeders that are Gone by
// now keep their share.
std::map<p2p::PeerId, std::uint64_t> SwarmDownload::pieces_by_peer() const {
    std::map<p2p::PeerId, std::uint64_t> counts;
    for (const auto& s : seeders_) {
        if (s.stored > 0) counts[s.peer] = s.stored;
    }
    return counts;
}

// in_backoff may still be set after the wait is over; the comparison with retry_at decides, so no
// timer has to clear the flag.
bool SwarmDownload::usable(const Seeder& s, Time now) const {
    return s.stage != Stage::Gone && !s.stalled && !(s.in_backoff && now < s.retry_at);
}

// A slow but steady seeder gets three times its usual gap. With an answer_gap of 20 s and a
// stall_timeout of 30 s the limit is 60 s; with a gap of 5 s it stays at 30 s.
std::chrono::steady_clock::duration SwarmDownload::stall_limit(const Seeder& s) const {
    return std::max<std::chrono::steady_clock::duration>(config_.stall_timeout, 3 * s.answer_gap);
}

// Records a request under a fresh token and queues it for the caller. For a piece it also does the
// bookkeeping that release undoes; in_flight is left to assign_pieces, because it follows the
// request and not the piece.
void SwarmDownload::issue(std::size_t seeder, Kind kind, std::uint64_t index,
                          TorrentMessage message) {
    const std::uint64_t token = next_token_++;
    outstanding_.emplace(token, Outstanding{seeder, kind, index});
    actions_.requests.push_back(Request{token, seeders_[seeder].peer, std::move(message)});
    if (kind == Kind::Piece) {
        Piece& piece = pieces_[index];
        piece.state = PieceState::Requested;
        piece.owner = token;
        missing_.erase(index);
        ++busy_pieces_;
    }
}

// ---- answers ----

void SwarmDownload::on_answer(std::uint64_t token, TorrentMessage answer, Time now) {
    // Taking the entry out first makes a second answer or failure for the same token do nothing.
    // It also means that drop no longer finds this request, so the paths below must release its
    // piece themselves.
    auto node = outstanding_.extract(token);
    if (!node) return;
    const Outstanding out = node.mapped();
    Seeder& s = seeders_[out.seeder];
    // Lowered even for a seeder that is Gone or whose piece was given away: in_flight counts
    // requests that have not ended, whoever owns the piece now.
    if (out.kind == Kind::Piece && s.in_flight > 0) --s.in_flight;
    if (s.stage == Stage::Gone) {
        release(token, out);
        return;
    }
    if (out.kind == Kind::Piece) {
        // The time since the previous answer (or since requests went out to it idle): how long
        // one piece takes from it at the window it has now.
        const auto gap = now - s.progress_at;
        // A running average that gives the newest gap a quarter of the weight; zero means no gap
        // was measured yet, so the first is taken whole. An average of 400 ms followed by a gap of
        // 800 ms becomes 500 ms.
        s.answer_gap = s.answer_gap == s.answer_gap.zero() ? gap : (3 * s.answer_gap + gap) / 4;
        s.window = std::min(s.window + 1, config_.window_per_seeder);
    }
    s.progress_at = now;
    s.stalled = false;

    // Handled before failures is reset below, so refusals do not wipe out the count of failures in
    // a row.
    if (auto* refusal = std::get_if<TorrentMessage::Refused>(&answer.value)) {
        release(token, out);
        if (refusal->reason == exchange::refused_busy) {
            // Not a fault: the seeder asks us to come back a little later.
            s.in_backoff = true;
            s.retry_at = now + config_.retry_delay;
            // Without going back a stage the seeder would stay in Listing or FetchingMetadata,
            // from which take_actions sends nothing.
            if (out.kind == Kind::List) s.stage = Stage::NeedList;
            if (out.kind == Kind::Metadata) s.stage = Stage::NeedMetadata;
        } else if (out.kind == Kind::Piece) {
            request_failed(s, out, fmt::format("refused: {}", quoted_text(refusal->reason)), now);
        } else {
            drop(s, fmt::format("refused: {}", quoted_text(refusal->reason)));
        }
        try_adopt(now);
        return;
    }
    s.failures = 0;
    s.in_backoff = false;

    switch (out.kind) {
        case Kind::List:
            if (auto* list = std::get_if<TorrentMessage::FileList>(&answer.value)) {
                answer_list(s, *list);
            } else {
                fault(s, "answered ListFiles with another message");
                // fault may just have dropped the seeder, and writing NeedList over Gone would
                // bring it back.
                if (s.stage != Stage::Gone) s.stage = Stage::NeedList;
            }
            break;
        case Kind::Metadata:
            if (auto* m = std::get_if<TorrentMessage::Metadata>(&answer.value)) {
                answer_metadata(s, m->metadata, now);
            } else {
                fault(s, "answered RequestMetadata with another message");
                if (s.stage != Stage::Gone) s.stage = Stage::NeedMetadata;
            }
            break;
        case Kind::Piece:
            if (auto* piece = std::get_if<TorrentMessage::PieceData>(&answer.value)) {
                answer_piece(s, token, out, *piece);
            } else {
                release(token, out);
                fault(s, fmt::format("answered the request for piece {} with another message",
                                     out.index));
            }
            break;
    }
    // Needed after every outcome, not just after metadata: a seeder that leaves may have been the
    // last one a lone candidate was waiting for.
    try_adopt(now);
}

// Takes the first entry with the wanted name and keeps it, because the metadata is later checked
// against it. A peer without the file becomes Gone with no fault counted.
void SwarmDownload::answer_list(Seeder& s, TorrentMessage::FileList& list) {
    for (auto& file : list.files) {
        if (file.filename == filename_) {
            s.listed = std::move(file);
            s.stage = Stage::NeedMetadata;
            return;
        }
    }
    s.stage = Stage::Gone;
    say(fmt::format("[TORRENT] Peer {} does not offer {}", peer_text(s.peer), filename_));
}

// Before adoption, metadata that passes the check only makes the seeder a candidate. Afterwards
// the choice is fixed, and a seeder either matches adopted_ and becomes Ready or is not used.
void SwarmDownload::answer_metadata(Seeder& s, TorrentMetadata& metadata, Time now) {
    if (auto checked = exchange::check_metadata(metadata, *s.listed); !checked) {
        warn(fmt::format("[TORRENT] ✗ Refused metadata of {} from peer {}: {}", filename_,
                         peer_text(s.peer), checked.error()));
        drop(s, "invalid metadata");
        return;
    }
    if (adopted_) {
        if (same_contents(metadata, *adopted_)) {
            s.stage = Stage::Ready;
        } else {
            s.stage = Stage::Gone;
            warn(fmt::format("[TORRENT] ✗ Peer {} offers other contents under {}; not used",
                             peer_text(s.peer), filename_));
        }
        return;
    }
    s.candidate = std::move(metadata);
    s.candidate_at = now;
    s.stage = Stage::Candidate;
    try_adopt(now);
}

// Picks the contents that most candidates agree on and moves every candidate to Ready or Gone.
// Tick calls it too, so the wait for a second opinion ends even when no more answers arrive.
void SwarmDownload::try_adopt(Time now) {
    if (adopted_) return;
    // Groups of seeders with the same contents, the group of the earliest candidate first.
    std::vector<std::size_t> candidates;
    bool others_pending = false;
    for (std::size_t i = 0; i < seeders_.size(); ++i) {
        const Seeder& s = seeders_[i];
        if (s.stage == Stage::Candidate) candidates.push_back(i);
        // These stages can still lead to a candidate, so their seeders are worth waiting for.
        if (s.stage == Stage::NeedList || s.stage == Stage::Listing ||
            s.stage == Stage::NeedMetadata || s.stage == Stage::FetchingMetadata) {
            others_pending = true;
        }
    }
    if (candidates.empty()) return;
    std::sort(candidates.begin(), candidates.end(), [&](std::size_t a, std::size_t b) {
        return seeders_[a].candidate_at < seeders_[b].candidate_at;
    });
    std::size_t best = candidates.front();
    std::size_t best_votes = 0;
    for (std::size_t c : candidates) {
        const auto votes = static_cast<std::size_t>(
            std::count_if(candidates.begin(), candidates.end(), [&](std::size_t o) {
                return same_contents(*seeders_[o].candidate, *seeders_[c].candidate);
            }));
        // The strict comparison leaves a tie with the earliest candidate. For candidates A, B, B
        // in order of arrival the votes are 1, 2, 2, and the first B wins.
        if (votes > best_votes) {
            best = c;
            best_votes = votes;
        }
    }
    const bool waited = now - seeders_[candidates.front()].candidate_at >= config_.metadata_wait;
    // Two matching candidates settle it at once. A lone one is taken only when nobody else can
    // still answer or the earliest candidate has waited for metadata_wait.
    if (best_votes < 2 && others_pending && !waited) return;

    adopted_ = *seeders_[best].candidate;
    for (std::size_t c : candidates) {
        Seeder& s = seeders_[c];
        if (same_contents(*s.candidate, *adopted_)) {
            s.stage = Stage::Ready;
        } else {
            s.stage = Stage::Gone;
            warn(fmt::format("[TORRENT] ✗ Peer {} offers other contents under {}; not used",
                             peer_text(s.peer), filename_));
        }
        s.candidate.reset();
    }
    const std::size_t agreeing = static_cast<std::size_t>(std::count_if(
        seeders_.begin(), seeders_.end(), [](const Seeder& s) { return s.stage == Stage::Ready; }));
    say(
        fmt::format("[TORRENT] ✓ Metadata of {}: {} in {} pieces of {} (info hash: {}), confirmed "
                    "by {} seeder{}",
                    filename_, shard_size_text(adopted_->file_size), adopted_->pieces.size(),
                    shard_size_text(adopted_->piece_size), adopted_->info_hash.substr(0, 16),
                    agreeing, agreeing == 1 ? "" : "s"));
    // Tells the caller which contents were chosen. Phase::Resume then holds back all piece
    // requests until on_resumed is called.
    actions_.adopted = *adopted_;
    phase_ = Phase::Resume;
}

// Builds the piece table from what the caller already holds and starts the fetching. Calls outside
// Phase::Resume are ignored, so the table is built just once.
void SwarmDownload::on_resumed(const std::vector<bool>& held, Time now) {
    if (phase_ != Phase::Resume) return;
    const std::uint64_t count = adopted_->pieces.size();
    pieces_.assign(count, Piece{});
    for (std::uint64_t i = 0; i < count; ++i) {
        // A list of the wrong length says nothing reliable about any piece, so all of them are
        // then fetched.
        if (held.size() == count && held[i]) {
            pieces_[i].state = PieceState::Done;
            ++done_count_;
        } else {
            // Indexes arrive in rising order, so the end is always the right hint.
            missing_.insert(missing_.end(), i);
        }
    }
    resumed_count_ = done_count_;
    if (resumed_count_ > 0) {
        say(fmt::format("[TORRENT] ↻ Resuming {}: {}/{} pieces already verified", filename_,
                        resumed_count_, count));
    }
    pieces_started_ = now;
    // Also covers a file with no pieces, where 0 of 0 are done and the download is complete at
    // once.
    phase_ = done_count_ == count ? Phase::Complete : Phase::Pieces;
}

// Checks that the data is what was asked for and queues it for storing. The hash is not compared
// here; it travels with the StorePiece, and the verdict returns through on_piece_checked.
void SwarmDownload::answer_piece(Seeder& s, std::uint64_t token, const Outstanding& out,
                                 TorrentMessage::PieceData& piece) {
    Piece& slot = pieces_[out.index];
    // False when the piece was released after a stall, and perhaps requested again under another
    // token.
    const bool owned = slot.owner == token && slot.state == PieceState::Requested;
    if (piece.info_hash != adopted_->info_hash || piece.piece_index != out.index ||
        piece.data.size() != exchange::piece_length(*adopted_, out.index)) {
        release(token, out);
        fault(s, fmt::format("sent a wrong piece for piece {} ({} bytes, index {})", out.index,
                             piece.data.size(), piece.piece_index));
        return;
    }
    if (!owned) {
        // A late answer (its request was given to another seeder): still useful while the
        // piece is missing.
        if (slot.state != PieceState::Missing) return;
        missing_.erase(out.index);
        // release took the piece out of the busy count, so it is added again here, to be taken off
        // in on_piece_checked.
        ++busy_pieces_;
    }
    slot.state = PieceState::Checking;
    slot.owner = 0;
    actions_.store.push_back(
        StorePiece{s.peer, out.index, adopted_->pieces[out.index], std::move(piece.data)});
}

// Ends the Checking state that answer_piece began. A verdict for a piece in another state is
// ignored, so a repeated one cannot lower busy_pieces_ twice.
void SwarmDownload::on_piece_checked(const p2p::PeerId& peer, std::uint64_t index, PieceCheck check,
                                     Time) {
    if (index >= pieces_.size() || pieces_[index].state != PieceState::Checking) return;
    Piece& slot = pieces_[index];
    --busy_pieces_;
    Seeder* s = seeder_of(peer);
    switch (check) {
        case PieceCheck::Stored:
            slot.state = PieceState::Done;
            ++done_count_;
            // Counts only pieces fetched in this run, which keeps resumed pieces out of the rate
            // in progress_line.
            bytes_fetched_ += exchange::piece_length(*adopted_, index);
            if (s) ++s->stored;
            if (done_count_ == pieces_.size()) phase_ = Phase::Complete;
            break;
        case PieceCheck::Corrupt:
            slot.state = PieceState::Missing;
            missing_.insert(index);
            if (s) {
                // pick_piece reads this list to send the piece elsewhere. It has to be filled
                // before the next assign_pieces, or the same seeder could get the piece straight
                // back.
                slot.avoid.push_back(index_of(*s));
                warn(
                    fmt::format("[TORRENT] ✗ Piece {} of {} from peer {} failed its hash check; "
                                "fetching it from another seeder",
                                index, filename_, peer_text(peer)));
                fault(*s, fmt::format("sent corrupt piece {}", index));
            }
            break;
        case PieceCheck::WriteFailed:
            // The driver ends the download; the piece stays missing.
            slot.state = PieceState::Missing;
            missing_.insert(index);
            break;
    }
}

void SwarmDownload::on_failure(std::uint64_t token, const std::string& why, Time now) {
    auto node = outstanding_.extract(token);
    if (!node) return;
    const Outstanding out = node.mapped();
    Seeder& s = seeders_[out.seeder];
    if (out.kind == Kind::Piece && s.in_flight > 0) --s.in_flight;
    release(token, out);
    if (s.stage == Stage::Gone) return;
    // A stalled seeder whose requests have all ended may be tried again after its backoff.
    if (s.stalled && s.in_flight == 0) s.stalled = false;
    request_failed(s, out, why, now);
    try_adopt(now);
}

// Puts the seeder into a backoff that doubles with each failure in a row, or drops it at
// max_failures.
void SwarmDownload::request_failed(Seeder& s, const Outstanding& out, const std::string& why,
                                   Time now) {
    // Done before the early return below, so that a list or metadata request is repeated even when
    // its failure is not counted.
    if (out.kind == Kind::List) s.stage = Stage::NeedList;
    if (out.kind == Kind::Metadata) s.stage = Stage::NeedMetadata;
    // Requests that fail together (a connection that closed under a window of them) count as
    // one backoff.
    if (s.in_backoff && now < s.retry_at) return;
    ++s.failures;
    if (s.failures >= config_.max_failures) {
        drop(s, fmt::format("{} failed requests in a row (last: {})", s.failures, why));
        return;
    }
    s.in_backoff = true;
    // The factors are 1, 2, 4 and so on: with a retry_delay of 2 s the third failure in a row
    // waits 8 s.
    s.retry_at = now + config_.retry_delay * (1 << (s.failures - 1));
    if (out.kind == Kind::Piece) {
        warn(
            fmt::format("[TORRENT] ⚠️  Request for piece {} to peer {} failed: {}; its pieces "
                        "go to other seeders",
                        out.index, peer_text(s.peer), why));
    }
}

// Gives a requested piece back to missing_, but only while this token still owns it. Calling it
// again, or for a piece since given to another seeder or already being checked, changes nothing.
void SwarmDownload::release(std::uint64_t token, const Outstanding& out) {
    if (out.kind != Kind::Piece || out.index >= pieces_.size()) return;
    Piece& piece = pieces_[out.index];
    if (piece.state == PieceState::Requested && piece.owner == token) {
        piece.state = PieceState::Missing;
        piece.owner = 0;
        --busy_pieces_;
        missing_.insert(out.index);
    }
}

// Counts wrong behaviour over the whole download. Unlike failures, faults is not reset by a good
// answer.
void SwarmDownload::fault(Seeder& s, const std::string& what) {
    ++s.faults;
    if (s.faults >= config_.max_faults) {
        drop(s, fmt::format("{} faults (last: {})", s.faults, what));
    } else {
        warn(fmt::format("[TORRENT] ⚠️  Peer {} {} (fault {}/{})", peer_text(s.peer), what,
                         s.faults, config_.max_faults));
    }
}

void SwarmDownload::drop(Seeder& s, const std::string& why) {
    if (s.stage == Stage::Gone) return;
    s.stage = Stage::Gone;
    warn(fmt::format("[TORRENT] ✗ Dropping peer {} from the download of {}: {}", peer_text(s.peer),
                     filename_, why));
    // Its requests stay outstanding until they end; their pieces go to the others now.
    for (auto& [token, out] : outstanding_) {
        // release touches the pieces but never outstanding_, so it may be called while looping
        // over that map.
        if (&seeders_[out.seeder] == &s) release(token, out);
    }
}

// ---- time ----

void SwarmDownload::tick(Time now) {
    for (auto& s : seeders_) {
        // in_flight covers piece requests only, so an unanswered list or metadata request is not
        // ended here but has to come back through on_failure.
        if (s.stage == Stage::Gone || s.stalled || s.in_flight == 0) continue;
        const auto limit = stall_limit(s);
        if (now - s.progress_at < limit) continue;
        s.stalled = true;
        // Halved but never zero, since a window of 0 would keep the seeder from getting requests
        // again: 8 becomes 4, 1 stays 1.
        s.window = std::max<std::size_t>(1, s.window / 2);
        std::size_t released = 0;
        for (auto& [token, out] : outstanding_) {
            if (&seeders_[out.seeder] != &s || out.kind != Kind::Piece) continue;
            const Piece& piece = pieces_[out.index];
            if (piece.state == PieceState::Requested && piece.owner == token) ++released;
            release(token, out);
        }
        warn(fmt::format(
            "[TORRENT] ⚠️  Peer {} stalled (no answer in {} ms, {} requests out); "
            "{} of its pieces go to other seeders",
            peer_text(s.peer), std::chrono::duration_cast<std::chrono::milliseconds>(limit).count(),
            s.in_flight, released));
    }
    try_adopt(now);
}

// ---- requests ----

std::optional<std::uint64_t> SwarmDownload::pick_piece(std::size_t seeder) const {
    std::optional<std::uint64_t> fallback;
    for (const std::uint64_t i : missing_) {
        const Piece& piece = pieces_[i];
        if (std::find(piece.avoid.begin(), piece.avoid.end(), seeder) == piece.avoid.end()) {
            return i;
        }
        // Sent corrupt by this seeder: only when no other seeder can serve it.
        if (!fallback) {
            bool other = false;
            for (std::size_t o = 0; o < seeders_.size() && !other; ++o) {
                other = o != seeder && seeders_[o].stage == Stage::Ready &&
                        std::find(piece.avoid.begin(), piece.avoid.end(), o) == piece.avoid.end();
            }
            if (!other) fallback = i;
        }
    }
    return fallback;
}

// Hands out one piece per seeder and round, until the total limit is reached or a whole round
// assigns nothing. With three seeders and room for five pieces, starting at seeder 1, the order is
// 1, 2, 0 and then 2, 0.
void SwarmDownload::assign_pieces(Time now) {
    if (seeders_.empty() || missing_.empty()) return;
    bool assigned = true;
    while (assigned && busy_pieces_ < config_.max_in_flight) {
        assigned = false;
        for (std::size_t step = 0; step < seeders_.size() && busy_pieces_ < config_.max_in_flight;
             ++step) {
            const std::size_t i = (rotation_ + step) % seeders_.size();
            Seeder& s = seeders_[i];
            if (s.stage != Stage::Ready || !usable(s, now) || s.in_flight >= s.window) {
                continue;
            }
            const auto index = pick_piece(i);
            if (!index) continue;
            // An idle seeder's clock starts with its new request; otherwise the idle time would
            // count as silence and tick would call it stalled at once.
            if (s.in_flight == 0) s.progress_at = now;
            ++s.in_flight;
            issue(i, Kind::Piece, *index,
                  TorrentMessage{TorrentMessage::RequestPiece{adopted_->info_hash, *index}});
            assigned = true;
        }
        // Moving the start by one each round keeps the same seeder from always being served first
        // when the limit is tight.
        rotation_ = (rotation_ + 1) % seeders_.size();
    }
}

// Queues what is due now and returns everything gathered since the last call. The queue is emptied
// by this, so the caller must act on each item it gets.
SwarmDownload::Actions SwarmDownload::take_actions(Time now) {
    for (std::size_t i = 0; i < seeders_.size(); ++i) {
        Seeder& s = seeders_[i];
        if (!usable(s, now)) continue;
        if (s.stage == Stage::NeedList) {
            // The stage changes along with the request, so the next call does not send it again.
            s.stage = Stage::Listing;
            issue(i, Kind::List, 0, TorrentMessage{TorrentMessage::ListFiles{}});
        } else if (s.stage == Stage::NeedMetadata) {
            s.stage = Stage::FetchingMetadata;
            issue(i, Kind::Metadata, 0,
                  TorrentMessage{TorrentMessage::RequestMetadata{s.listed->info_hash}});
        }
    }
    if (phase_ == Phase::Pieces) assign_pieces(now);
    return std::exchange(actions_, Actions{});
}

// Gives a line at most once a second, the first one a second after the pieces began, and nothing
// outside Phase::Pieces.
std::optional<std::string> SwarmDownload::progress_line(Time now) {
    if (phase_ != Phase::Pieces) return std::nullopt;
    if (last_progress_ && now - *last_progress_ < std::chrono::seconds(1)) return std::nullopt;
    if (!last_progress_ && now - pieces_started_ < std::chrono::seconds(1)) return std::nullopt;
    last_progress_ = now;
    const std::uint64_t total = pieces_.size();
    const double seconds = std::chrono::duration<double>(now - pieces_started_).count();
    const double rate = seconds > 0 ? static_cast<double>(bytes_fetched_) / seconds : 0.0;
    std::uint64_t remaining = 0;
    for (std::uint64_t i = 0; i < total; ++i) {
        // Pieces requested or being checked still count as remaining, so the percentage shows
        // stored data only. With 400 MB in all and 100 MB remaining it is 75.0%.
        if (pieces_[i].state != PieceState::Done) remaining += exchange::piece_length(*adopted_, i);
    }
    const double percent = adopted_->file_size == 0
                               ? 100.0
                               : 100.0 * static_cast<double>(adopted_->file_size - remaining) /
                                     static_cast<double>(adopted_->file_size);
    std::size_t serving = 0;
    for (const auto& s : seeders_) serving += s.stage == Stage::Ready ? 1 : 0;
    return fmt::format(
        "[TORRENT] ⏬ {}: {:.1f}% ({}/{} pieces) | {:.1f} MB/s | {} left | {} "
        "seeder{}",
        filename_, percent, done_count_, total, rate / 1048576.0,
        rate > 0 ? duration_text(static_cast<double>(remaining) / rate) : "--:--", serving,
        serving == 1 ? "" : "s");
}

}  // namespace varnel
