// The download state machine against seeders simulated in the test: each answers from its
// copy of the file, or misbehaves as its mode says; time is a manual clock.
#include "varnel/shard_download.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "varnel/shard_exchange.hpp"

namespace {

using varnel::SwarmDownload;
using varnel::SwarmDownloadConfig;
using varnel::TorrentFileInfo;
using varnel::TorrentMessage;
using varnel::TorrentMetadata;
using namespace std::chrono_literals;

// Drives SwarmDownload through whole downloads against scripted seeders, with no network and a
// clock that moves only when told. Swarm holds the true file, its metadata and the time; each
// round takes the download's actions, carries them out and then advances the clock, so a piece
// answered in one round comes back to be hashed and stored in a later one. A test sets the config,
// adds seeders, calls start, then round or run, and judges by the stored bytes, the seeders'
// counters and the collected lines. The last test calls the metadata check directly instead.
constexpr std::uint64_t piece_size = 16 * 1024;
const std::string filename = "shard-2.gguf";

std::vector<std::uint8_t> make_file(std::uint64_t size) {
    std::vector<std::uint8_t> bytes(size);
    // The term i / 251 keeps the pieces apart. i * 7 alone repeats every 256 bytes, and 16384 is a
    // multiple of 256, so all full pieces would be equal and share one hash. With it, piece 0
    // starts with 0 and piece 1 with 16384 / 251 = 65, so a piece delivered under the wrong index
    // fails its check.
    for (std::uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return bytes;
}

// The info hash is computed from name and size alone, so files with equal names and sizes but
// other contents share it; only the piece hashes tell them apart. The last piece may be short: 5 *
// 16384 + 1 bytes give six hashes, the sixth over a single byte.
TorrentMetadata metadata_of(const std::vector<std::uint8_t>& file) {
    TorrentMetadata m;
    m.filename = filename;
    m.file_size = file.size();
    m.info_hash = varnel::torrent_info_hash(filename, file.size());
    m.piece_size = piece_size;
    for (std::uint64_t off = 0; off < file.size(); off += piece_size) {
        const auto end = std::min<std::uint64_t>(off + piece_size, file.size());
        m.pieces.push_back(varnel::exchange::sha256_hex(
            std::span<const std::uint8_t>(file.data() + off, end - off)));
    }
    return m;
}

enum class Mode {
    Honest,
    CorruptOne,   // piece `bad_piece` has a flipped byte
    CorruptAll,   // every piece has a flipped byte
    Silent,       // never answers piece requests
    Failing,      // every piece request fails
    NoFile,       // lists other files only
    BadMetadata,  // answers with `metadata` as set
    ShortPieces,  // pieces one byte short
};

struct FakeSeeder {
    p2p::PeerId peer = p2p::PeerId::random();
    Mode mode = Mode::Honest;
    std::uint64_t bad_piece = 0;
    std::optional<TorrentMetadata> metadata;  // what it answers, when not the true one
    // Piece requests taken and not answered. Other modes raise and lower it within one call, so
    // their maximum stays at 1. A silent seeder never lowers it, and neither does answer_oldest,
    // so there it counts all the piece requests received.
    std::size_t in_flight = 0;
    std::size_t max_in_flight = 0;
    std::uint64_t pieces_served = 0;
};

// Runs a download to its end (or `limit` steps), answering requests at once unless a
// seeder's mode holds them.
class Swarm {
  public:
    // Members are built in the order they are declared, not in the order listed here: file_ must
    // precede metadata_, and now_ must precede download_, which reads it. Moving a declaration
    // below its user would hand over an unbuilt value.
    explicit Swarm(std::uint64_t size, SwarmDownloadConfig config = {})
        : file_(make_file(size)),
          metadata_(metadata_of(file_)),
          download_(filename, config, now_),
          config_(config) {}

    // The reference points into a vector, so the next add may invalidate it. Finish setting up a
    // seeder before adding another, and reach it through seeders_[i] afterwards, as the tests do.
    FakeSeeder& add(Mode mode = Mode::Honest) {
        seeders_.push_back(FakeSeeder{.mode = mode});
        return seeders_.back();
    }
    // Announces every seeder in the list, including those announced by an earlier call. Seeders
    // added after start are unknown to the download until start is called again.
    void start() {
        for (auto& s : seeders_) download_.add_seeder(s.peer, now_);
    }

    // One round: take actions, answer everything answerable, advance the clock by `step`.
    void round(std::chrono::milliseconds step = 10ms) {
        // The actions are a snapshot: whatever the answers below cause is seen only by the next
        // take_actions. Adoption is handled first, so that the download knows which pieces are
        // held before anything else is reported to it.
        auto actions = download_.take_actions(now_);
        for (auto& line : actions.lines) lines_.push_back(line.text);
        if (actions.adopted) {
            adopted_ = true;
            download_.on_resumed(held_, now_);
        }
        for (auto& store : actions.store) {
            // The test does the hashing and storing that the download asks for, and reports the
            // verdict back. Only pieces with the expected hash reach stored_, so a corrupt piece
            // leaves a gap there until a good copy arrives.
            const bool good = varnel::exchange::sha256_hex(store.data) == store.expected_hash;
            if (good) stored_[store.index] = store.data;
            download_.on_piece_checked(
                store.peer, store.index,
                good ? SwarmDownload::PieceCheck::Stored : SwarmDownload::PieceCheck::Corrupt,
                now_);
        }
        for (auto& request : actions.requests) answer(request);
        // Answers carry the time at which the requests were taken; tick then sees the later time.
        // Timeouts therefore pass in units of `step`: a stall timeout of 200 ms takes 20 rounds of
        // 10 ms.
        now_ += step;
        download_.tick(now_);
        if (auto line = download_.progress_line(now_)) progress_.push_back({now_, *line});
    }

    bool run(int limit = 10000) {
        for (int i = 0; i < limit; ++i) {
            round();
            if (download_.phase() == SwarmDownload::Phase::Complete) {
                // The round that completes the download took its actions before the last piece was
                // checked, so lines produced by that check are still waiting. One more
                // take_actions collects them, or said() would miss them.
                for (auto& line : download_.take_actions(now_).lines) lines_.push_back(line.text);
                return true;
            }
        }
        return false;
    }

    // The map iterates by piece index, so joining its values rebuilds the file whatever order the
    // pieces came in. Pieces a test claims to hold already must be put into stored_ by hand, since
    // only fetched ones are added by round.
    bool file_is_whole() const {
        if (stored_.size() != metadata_.pieces.size()) return false;
        std::vector<std::uint8_t> joined;
        for (const auto& [index, bytes] : stored_)
            joined.insert(joined.end(), bytes.begin(), bytes.end());
        return joined == file_;
    }
    // Matches a substring of any single line collected so far, so the order of lines and the
    // number of times one appears are not checked.
    bool said(std::string_view text) const {
        return std::any_of(lines_.begin(), lines_.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }

    std::vector<FakeSeeder> seeders_;
    std::vector<std::uint8_t> file_;
    TorrentMetadata metadata_;
    SwarmDownload::Time now_{};
    SwarmDownload download_;
    SwarmDownloadConfig config_;
    // Passed to on_resumed at adoption, one flag per piece. It has to be filled before that round;
    // the resume test does so before start, the others leave it empty.
    std::vector<bool> held_;
    std::map<std::uint64_t, std::vector<std::uint8_t>> stored_;
    std::vector<std::string> lines_;
    std::vector<std::pair<SwarmDownload::Time, std::string>> progress_;
    bool adopted_ = false;
    std::vector<SwarmDownload::Request> held_requests_;

  private:
    // The peer must belong to a seeder in the list: the result of the search is dereferenced
    // without a test for the end.
    FakeSeeder& seeder(const p2p::PeerId& peer) {
        return *std::find_if(seeders_.begin(), seeders_.end(),
                             [&](const FakeSeeder& s) { return s.peer == peer; });
    }

    void answer(SwarmDownload::Request& request) {
        FakeSeeder& s = seeder(request.peer);
        const TorrentFileInfo listed{metadata_.info_hash, filename, metadata_.file_size};
        if (std::holds_alternative<TorrentMessage::ListFiles>(request.message.value)) {
            TorrentMessage::FileList list;
            // An unrelated file always comes first, so the download has to search the list by more
            // than position, and a NoFile seeder still sends a list that is not empty.
            list.files.push_back({"aa", "other.gguf", 3});
            if (s.mode != Mode::NoFile) list.files.push_back(listed);
            download_.on_answer(request.token, {std::move(list)}, now_);
            return;
        }
        if (std::holds_alternative<TorrentMessage::RequestMetadata>(request.message.value)) {
            // The optional field decides what is sent, not the mode: a seeder whose `metadata` is
            // unset sends the true one. Silent and Failing seeders answer here too, because their
            // modes apply to piece requests alone.
            download_.on_answer(request.token,
                                {TorrentMessage::Metadata{s.metadata.value_or(metadata_)}}, now_);
            return;
        }
        const auto& asked = std::get<TorrentMessage::RequestPiece>(request.message.value);
        ++s.in_flight;
        s.max_in_flight = std::max(s.max_in_flight, s.in_flight);
        if (s.mode == Mode::Silent) {
            held_requests_.push_back(request);
            return;
        }
        --s.in_flight;
        if (s.mode == Mode::Failing) {
            download_.on_failure(request.token, "ConnectionClosed", now_);
            return;
        }
        const std::uint64_t off = asked.piece_index * piece_size;
        const std::uint64_t end = std::min<std::uint64_t>(off + piece_size, file_.size());
        std::vector<std::uint8_t> data(file_.begin() + off, file_.begin() + end);
        if (s.mode == Mode::CorruptAll ||
            (s.mode == Mode::CorruptOne && asked.piece_index == s.bad_piece)) {
            // Flipping all bits of a byte is certain to change it, and the length stays right, so
            // only the hash check can catch this piece. ShortPieces below is the opposite case,
            // with a length that is wrong.
            data[0] ^= 0xFF;
        }
        if (s.mode == Mode::ShortPieces) data.pop_back();
        // Counts answers sent, corrupt and short ones included; the tests use it to bound what a
        // dropped seeder was still asked for.
        ++s.pieces_served;
        download_.on_answer(request.token,
                            {TorrentMessage::PieceData{asked.info_hash, asked.piece_index, data}},
                            now_);
    }
};

TEST(SwarmDownload, ThreeSeedersShareTheFileWithinTheirWindows) {
    SwarmDownloadConfig config;
    config.window_per_seeder = 4;
    config.first_window = 4;
    config.max_in_flight = 10;
    // 65 pieces, the last of 123 bytes. Three windows of 4 would allow 12 requests, so the overall
    // limit of 10 is what stops them. first_window is raised as well because a window otherwise
    // starts at one and grows with answers, which these seeders never give.
    Swarm swarm(64 * piece_size + 123, config);
    for (int i = 0; i < 3; ++i) swarm.add(Mode::Silent);  // hold every request: windows fill
    swarm.start();
    for (int i = 0; i < 5; ++i) swarm.round();
    ASSERT_TRUE(swarm.adopted_);
    std::size_t held = 0;
    for (const auto& s : swarm.seeders_) {
        EXPECT_LE(s.max_in_flight, 4u);
        held += s.in_flight;
    }
    EXPECT_EQ(held, 10u);  // the overall bound, spread over the three

    Swarm honest(64 * piece_size + 123);
    for (int i = 0; i < 3; ++i) honest.add();
    honest.start();
    ASSERT_TRUE(honest.run());
    EXPECT_TRUE(honest.file_is_whole());
    EXPECT_EQ(honest.download_.pieces_by_peer().size(), 3u);
    for (const auto& s : honest.seeders_) EXPECT_GT(s.pieces_served, 10u);
    EXPECT_TRUE(honest.said("confirmed by 2 seeders")) << honest.lines_.front();
}

TEST(SwarmDownload, CorruptPiecesAreFetchedElsewhereAndRepeatOffendersDropped) {
    Swarm swarm(40 * piece_size);
    swarm.add();
    FakeSeeder& once = swarm.add(Mode::CorruptOne);
    // The expectations on the fault lines hold only if this seeder is the one asked for piece 1,
    // so the number depends on how the download hands out its first pieces. A single fault stays
    // below the three that drop a seeder.
    once.bad_piece = 1;
    swarm.add(Mode::CorruptAll);
    swarm.start();
    ASSERT_TRUE(swarm.run());
    EXPECT_TRUE(swarm.file_is_whole());
    const std::string once_peer = swarm.seeders_[1].peer.to_base58();
    const std::string bad_peer = swarm.seeders_[2].peer.to_base58();
    EXPECT_TRUE(
        swarm.said("Piece 1 of shard-2.gguf from peer " + once_peer + " failed its hash check"));
    EXPECT_TRUE(swarm.said("Peer " + once_peer + " sent corrupt piece 1 (fault 1/3)"));
    EXPECT_FALSE(swarm.said("Dropping peer " + once_peer));
    EXPECT_TRUE(
        swarm.said("Dropping peer " + bad_peer + " from the download of shard-2.gguf: 3 faults"));
    // Nothing asked of it once dropped: only the windows it was given before the checks of
    // its first pieces came back.
    EXPECT_LE(swarm.seeders_[2].pieces_served, 16u);
    EXPECT_EQ(swarm.download_.live_seeders(), 2u);
}

TEST(SwarmDownload, StalledAndFailingSeedersLeaveTheirPiecesToOthers) {
    SwarmDownloadConfig config;
    config.stall_timeout = 200ms;
    config.retry_delay = 100ms;
    // With one request out per seeder, the honest one delivers at most a piece a round, so 200
    // pieces take at least 200 rounds, or 2 s. That leaves time for the 200 ms stall and for three
    // failures with 100 ms between retries before the file is complete.
    config.window_per_seeder = 1;
    Swarm swarm(200 * piece_size, config);
    swarm.add();
    swarm.add(Mode::Silent);
    swarm.add(Mode::Failing);
    swarm.start();
    ASSERT_TRUE(swarm.run());
    EXPECT_TRUE(swarm.file_is_whole());
    const std::string silent = swarm.seeders_[1].peer.to_base58();
    const std::string failing = swarm.seeders_[2].peer.to_base58();
    EXPECT_TRUE(swarm.said("Peer " + silent + " stalled (no answer in 200 ms, 1 requests out)"));
    EXPECT_TRUE(swarm.said("Dropping peer " + failing +
                           " from the download of shard-2.gguf: 3 failed requests in a row "
                           "(last: ConnectionClosed)"));
    EXPECT_EQ(swarm.download_.pieces_by_peer().size(), 1u);

    // A late answer of the stalled seeder for a piece stored since is thrown away.
    const auto late = swarm.held_requests_.front();
    const auto& asked = std::get<TorrentMessage::RequestPiece>(late.message.value);
    // The bytes are wrong but the length is that of a full piece, so the empty store list below
    // cannot be put down to a wrong length.
    std::vector<std::uint8_t> data(piece_size, 0);
    swarm.download_.on_answer(late.token,
                              {TorrentMessage::PieceData{asked.info_hash, asked.piece_index, data}},
                              swarm.now_);
    EXPECT_TRUE(swarm.download_.take_actions(swarm.now_).store.empty());
}

// Answers the oldest request a silent seeder holds, with the right piece.
void answer_oldest(Swarm& swarm) {
    // A copy, because the erase on the next line destroys the element. The caller must make sure
    // that at least one request is held.
    const auto request = swarm.held_requests_.front();
    swarm.held_requests_.erase(swarm.held_requests_.begin());
    const auto& asked = std::get<TorrentMessage::RequestPiece>(request.message.value);
    const std::uint64_t off = asked.piece_index * piece_size;
    const std::uint64_t end = std::min<std::uint64_t>(off + piece_size, swarm.file_.size());
    std::vector<std::uint8_t> data(swarm.file_.begin() + off, swarm.file_.begin() + end);
    swarm.download_.on_answer(request.token,
                              {TorrentMessage::PieceData{asked.info_hash, asked.piece_index, data}},
                              swarm.now_);
}

TEST(SwarmDownload, LateAnswerOfAStalledSeederIsUsedWhileThePieceIsMissing) {
    SwarmDownloadConfig config;
    config.stall_timeout = 100ms;
    config.first_window = 4;
    Swarm swarm(4 * piece_size, config);
    swarm.add(Mode::Silent);
    swarm.start();
    for (int i = 0; i < 5; ++i) swarm.round();
    ASSERT_EQ(swarm.held_requests_.size(), 4u);
    // 20 rounds add 200 ms without an answer, twice the stall timeout. The requests stay in
    // held_requests_ with their tokens, so they can still be answered after the stall has been
    // reported.
    for (int i = 0; i < 20; ++i) swarm.round();
    EXPECT_TRUE(swarm.said("stalled"));
    swarm.seeders_[0].mode = Mode::Honest;
    while (!swarm.held_requests_.empty()) answer_oldest(swarm);
    ASSERT_TRUE(swarm.run(5));
    EXPECT_TRUE(swarm.file_is_whole());
}

TEST(SwarmDownload, ASlowSeedersWindowOpensWithItsAnswersAndItsPaceIsNotTakenForSilence) {
    struct Case {
        const char* name;
        std::chrono::milliseconds pace;  // between one answer and the next
        bool stalls_once;  // its first slow answer comes past the stall timeout, later ones not
    };
    const Case cases[] = {
        {"answers within the stall timeout", 90ms, false},
        {"answers slower than the stall timeout", 150ms, true},
    };
    for (const auto& c : cases) {
        SwarmDownloadConfig config;
        config.stall_timeout = 100ms;
        config.window_per_seeder = 4;
        Swarm swarm(24 * piece_size, config);
        swarm.add(Mode::Silent);
        swarm.start();
        for (int i = 0; i < 5; ++i) swarm.round();
        // The five rounds take 50 ms, less than the stall timeout, so no stall has been reported
        // before the first answer.
        ASSERT_EQ(swarm.held_requests_.size(), 1u) << c.name << ": the window starts at one";
        std::size_t widest = 0;
        for (int answers = 0; answers < 64 && !swarm.held_requests_.empty(); ++answers) {
            widest = std::max(widest, swarm.held_requests_.size());
            answer_oldest(swarm);
            swarm.round();
            // The round above already took 10 ms, so the loop starts there: for 90 ms it runs 8
            // more rounds, 9 in all. With four requests held, the newest waits about 4 * 90 = 360
            // ms for its answer, yet no stall may be reported, so the timeout cannot simply be
            // each request's age.
            for (auto waited = 10ms; waited < c.pace; waited += 10ms) swarm.round();
        }
        swarm.run(5);
        EXPECT_TRUE(swarm.file_is_whole()) << c.name;
        EXPECT_EQ(widest, 4u) << c.name << ": the window opens to window_per_seeder";
        const auto stalls = std::count_if(
            swarm.lines_.begin(), swarm.lines_.end(),
            [](const std::string& l) { return l.find("stalled") != std::string::npos; });
        EXPECT_EQ(stalls, c.stalls_once ? 1 : 0) << c.name;
    }
}

TEST(SwarmDownload, MetadataIsCheckedAndComparedBetweenSeeders) {
    struct Case {
        const char* name;
        std::function<void(TorrentMetadata&)> change;
        const char* refusal;  // nullptr: valid, but other contents
    };
    const Case cases[] = {
        {"sizes that do not add up", [](TorrentMetadata& m) { m.pieces.pop_back(); },
         "piece hashes for"},
        {"millions of pieces", [](TorrentMetadata& m) { m.piece_size = 1; },
         "piece size 1 outside"},
        {"a size of its own", [](TorrentMetadata& m) { m.file_size = 1ull << 40; },
         "differs from the file list"},
        {"hashes that are not hex", [](TorrentMetadata& m) { m.pieces[3] = std::string(64, 'z'); },
         "piece hash 3 is not 64 lowercase hex digits"},
        {"other contents", [](TorrentMetadata& m) { m.pieces[0] = std::string(64, 'a'); }, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Swarm swarm(20 * piece_size);
        swarm.add();
        swarm.add();
        FakeSeeder& odd = swarm.add(Mode::BadMetadata);
        odd.metadata = swarm.metadata_;
        // Works on the copy made above, so the honest seeders keep sending the true metadata. The
        // copy must exist first: dereferencing an empty optional is undefined.
        c.change(*odd.metadata);
        swarm.start();
        ASSERT_TRUE(swarm.run());
        EXPECT_TRUE(swarm.file_is_whole());
        const std::string peer = swarm.seeders_[2].peer.to_base58();
        if (c.refusal) {
            EXPECT_TRUE(swarm.said("Refused metadata of shard-2.gguf from peer " + peer));
            EXPECT_TRUE(swarm.said(c.refusal));
        } else {
            EXPECT_TRUE(swarm.said("Peer " + peer + " offers other contents under shard-2.gguf"));
        }
        EXPECT_EQ(swarm.seeders_[2].pieces_served, 0u);
    }
}

TEST(SwarmDownload, SeedersWithoutTheFileLeaveAndALoneSeederSuffices) {
    SwarmDownloadConfig config;
    config.metadata_wait = 100ms;
    Swarm swarm(10 * piece_size, config);
    swarm.add();
    swarm.add(Mode::NoFile);
    swarm.add(Mode::Silent);
    // The silent seeder does answer ListFiles and metadata (only pieces are held), so the
    // first two rounds have all three metadata answers: 2 agree.
    swarm.start();
    ASSERT_TRUE(swarm.run());
    EXPECT_TRUE(
        swarm.said("Peer " + swarm.seeders_[1].peer.to_base58() + " does not offer shard-2.gguf"));

    Swarm alone(10 * piece_size, config);
    alone.add();
    alone.start();
    ASSERT_TRUE(alone.run());
    EXPECT_TRUE(alone.said("confirmed by 1 seeder"));
    EXPECT_TRUE(alone.file_is_whole());
}

TEST(SwarmDownload, ResumeFetchesOnlyTheMissingPieces) {
    Swarm swarm(16 * piece_size);
    swarm.add();
    swarm.held_.assign(16, false);
    for (std::size_t i = 0; i < 16; i += 2) {
        swarm.held_[i] = true;
        const auto off = i * piece_size;
        swarm.stored_[i] = std::vector<std::uint8_t>(swarm.file_.begin() + off,
                                                     swarm.file_.begin() + off + piece_size);
    }
    swarm.start();
    ASSERT_TRUE(swarm.run());
    EXPECT_TRUE(swarm.file_is_whole());
    EXPECT_EQ(swarm.seeders_[0].pieces_served, 8u);
    EXPECT_EQ(swarm.download_.pieces_resumed(), 8u);
    EXPECT_TRUE(swarm.said("Resuming shard-2.gguf: 8/16 pieces already verified"));
}

TEST(SwarmDownload, WrongLengthsAndALoneCorruptSeeder) {
    Swarm swarm(8 * piece_size);
    swarm.add();
    swarm.add(Mode::ShortPieces);
    swarm.start();
    ASSERT_TRUE(swarm.run());
    EXPECT_TRUE(swarm.file_is_whole());
    EXPECT_TRUE(swarm.said("sent a wrong piece"));

    // With no one else to ask, a corrupt piece is asked of the same seeder again until it is
    // dropped; the download then has no seeder left and waits for one.
    Swarm lone(8 * piece_size);
    // Seven pieces arrive and piece 5 fails each time, until its third fault drops the only
    // seeder. The run must then end at its limit with 7 pieces done, and a later seeder has to
    // supply just the missing one.
    lone.add(Mode::CorruptOne).bad_piece = 5;
    lone.start();
    EXPECT_FALSE(lone.run(500));
    EXPECT_EQ(lone.download_.live_seeders(), 0u);
    EXPECT_EQ(lone.download_.pieces_done(), 7u);
    lone.add();
    lone.start();
    ASSERT_TRUE(lone.run());
    EXPECT_TRUE(lone.file_is_whole());
}

TEST(SwarmDownload, ProgressAtMostOnceASecond) {
    SwarmDownloadConfig config;
    config.window_per_seeder = 1;
    config.max_in_flight = 1;
    Swarm swarm(400 * piece_size, config);
    swarm.add();
    swarm.start();
    // 10 ms a round, a piece every other round: 8 s of pieces.
    ASSERT_TRUE(swarm.run());
    // A piece of 16384 bytes every 20 ms is 819200 bytes a second, shown as 0.8 MB/s. After the
    // first second about 50 of 400 pieces are done, 12.5 %, and the other 350 need 7 s, hence
    // 0:07. The decimals are left open, so 48 to 51 pieces all match "12.".
    ASSERT_GE(swarm.progress_.size(), 7u);
    for (std::size_t i = 1; i < swarm.progress_.size(); ++i) {
        EXPECT_GE(swarm.progress_[i].first - swarm.progress_[i - 1].first, 1s);
    }
    const std::string& first = swarm.progress_.front().second;
    EXPECT_EQ(first.rfind("[TORRENT] ⏬ shard-2.gguf: 12.", 0), 0u) << first;
    EXPECT_NE(first.find("/400 pieces) | 0.8 MB/s | 0:07 left | 1 seeder"), std::string::npos)
        << first;
}

TEST(ShardExchange, MetadataChecks) {
    const auto file = make_file(5 * piece_size + 1);
    const TorrentMetadata good = metadata_of(file);
    const TorrentFileInfo listed{good.info_hash, good.filename, good.file_size};
    EXPECT_TRUE(varnel::exchange::check_metadata(good, listed));
    struct Case {
        std::function<void(TorrentMetadata&)> change;
        std::string error;
    };
    // Each case changes one field of valid metadata, and the whole text is compared. The file has
    // 5 * 16384 + 1 = 81921 bytes, so 6 pieces.
    const Case cases[] = {
        {[](TorrentMetadata& m) { m.info_hash = "x"; }, "info hash differs from the file list"},
        {[](TorrentMetadata& m) { m.filename = "shard-3.gguf"; },
         "file name differs from the file list (shard-2.gguf)"},
        {[](TorrentMetadata& m) { m.file_size = 1; },
         "file size 1 differs from the file list (81921)"},
        {[](TorrentMetadata& m) { m.piece_size = 0; }, "piece size 0 outside 16384-1048576"},
        {[](TorrentMetadata& m) { m.piece_size = 2ull << 20; },
         "piece size 2097152 outside 16384-1048576"},
        {[](TorrentMetadata& m) { m.pieces.push_back(m.pieces[0]); },
         "7 piece hashes for 6 pieces"},
        {[](TorrentMetadata& m) { m.pieces[5] = std::string(64, 'A'); },
         "piece hash 5 is not 64 lowercase hex digits"},
        {[](TorrentMetadata& m) { m.pieces[0].pop_back(); },
         "piece hash 0 is not 64 lowercase hex digits"},
    };
    for (const auto& c : cases) {
        TorrentMetadata m = good;
        c.change(m);
        const auto checked = varnel::exchange::check_metadata(m, listed);
        ASSERT_FALSE(checked) << c.error;
        EXPECT_EQ(checked.error().to_string(), c.error);
    }
    // A piece count in the millions is refused from the sizes alone, whatever the list holds.
    TorrentMetadata huge = good;
    // 2^42 / 2^14 = 2^28 = 268435456 pieces. The listed size is taken from the same value, so the
    // size comparison passes, and the six hashes still in the list must not turn this into a hash
    // count error.
    huge.file_size = 1ull << 42;
    huge.piece_size = 16 * 1024;
    const auto checked = varnel::exchange::check_metadata(
        huge, TorrentFileInfo{huge.info_hash, huge.filename, huge.file_size});
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().to_string(), "268435456 pieces, more than 57344");

    EXPECT_EQ(varnel::exchange::seed_piece_size(1ull << 30), 1u << 20);
}

}  // namespace
