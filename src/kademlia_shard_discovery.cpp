/*
 * Keeps a table of which peers serve which slice of a model's layers, and picks one peer per slice
 * to form a pipeline. Announcements are built locally or decoded from the JSON in Kademlia
 * records, then filed by shard number with one entry per peer. Each change to the table is
 * followed by a rebuild of the list of shard numbers that pipeline lookups walk. Lookups skip
 * expired announcements, score the rest by hardware, load and quantization, and return pointers
 * into the table, so a pointer must not be kept across a later change. The expected shard count,
 * given up front or learned from the first accepted record, decides which shards are missing and
 * which one is last.
 */
#include "varnel/kademlia_shard_discovery.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "varnel/console.hpp"
#include "varnel/env.hpp"
#include "varnel/json.hpp"
#include "varnel/unix_time.hpp"
#include "varnel/utf8.hpp"

namespace varnel {
namespace {

// Speed and quality factors of the priority score, in QuantizationType order. The quality
// factors are single-precision constants, widened when used.
constexpr std::array<double, quantization_type_count> speed_factors = {
    1.0, 2.0, 2.0, 3.5, 3.5, 4.0, 4.5, 4.5, 5.0, 6.0, 6.0, 7.0, 7.0, 10.0, 15.0,
};
constexpr std::array<float, quantization_type_count> quality_factors = {
    1.0f,  0.999f, 0.999f, 0.99f, 0.99f, 0.98f, 0.97f, 0.965f,
    0.96f, 0.95f,  0.94f,  0.90f, 0.88f, 0.85f, 0.75f,
};

// The enumerator's value is the table index, so the enumerators and both factor tables must stay
// in the same order, starting at 0.
std::size_t index_of(QuantizationType type) {
    return static_cast<std::size_t>(type);
}

// A text hashed as a string key: its bytes followed by the terminator byte 0xFF.
std::uint64_t peer_hash(std::string_view peer_id) {
    p2p::Bytes message(peer_id.begin(), peer_id.end());
    message.push_back(0xFF);
    return siphash_1_3({}, message);
}

}  // namespace

// Computes the hash through OpenSSL's generic MAC interface with one compression and three
// finalization rounds. Each failure is thrown, so a returned value is always a complete 64-bit
// hash.
std::uint64_t siphash_1_3(const std::array<std::uint8_t, 16>& key, p2p::ByteSpan message) {
    // One deleter serves both handle types; the overload is picked by the pointer it is given.
    struct MacDeleter {
        void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
        void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
    };
    // Fetched once and shared by later calls, since a fetch searches the providers. A failed fetch
    // is remembered too: the pointer stays null and each later call throws.
    static const std::unique_ptr<EVP_MAC, MacDeleter> mac(
        EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_SIPHASH, nullptr));
    if (!mac) throw std::runtime_error("OpenSSL offers no SIPHASH MAC");
    std::unique_ptr<EVP_MAC_CTX, MacDeleter> ctx(EVP_MAC_CTX_new(mac.get()));
    if (!ctx) throw std::bad_alloc();

    // OpenSSL defaults to a 16-byte tag with 2 and 4 rounds, so size and rounds must all be set.
    // The parameter array holds pointers to these three locals, which therefore have to outlive
    // the EVP_MAC_init call.
    std::size_t size = 8;
    unsigned int c_rounds = 1;
    unsigned int d_rounds = 3;
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
        OSSL_PARAM_construct_end(),
    };
    std::array<unsigned char, 8> out{};
    std::size_t out_len = 0;
    if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
        EVP_MAC_update(ctx.get(), message.data(), message.size()) != 1 ||
        EVP_MAC_final(ctx.get(), out.data(), &out_len, out.size()) != 1 || out_len != 8) {
        throw std::runtime_error("SIPHASH computation failed");
    }
    std::uint64_t value = 0;
    // The tag is read as a little-endian number whatever the host's byte order: bytes 02 01
    // followed by zeros give 0x0102, or 258.
    for (std::size_t i = 0; i < 8; ++i) value |= std::uint64_t{out[i]} << (8 * i);
    return value;
}

// ---- ShardCapabilities ----

ShardCapabilities ShardCapabilities::detect() {
    ShardCapabilities c;
    // The core count and the GPU are looked up; the other values are fixed starting figures. With
    // 8192 of 16384 MB free, the memory share in calculate_score is 0.5 until a caller sets real
    // numbers.
    c.cpu_cores = logical_processor_count();
    c.cpu_usage = 0.0;
    c.memory_total_mb = 16384;
    c.memory_available_mb = 8192;
    if (const auto gpu = declared_gpu_from_env()) {
        c.gpu_memory_mb = gpu->memory_mb;
        c.gpu_compute_units = gpu->compute_units;
        c.gpu_available = true;
    }
    c.gpu_usage = 0.0;
    c.latency_ms = 0.0;
    c.reputation = 1.0;
    c.shard_loaded = false;
    c.active_requests = 0;
    c.max_concurrent = 4;
    return c;
}

// Weighted sum of shares that mostly lie between 0 and 1, plus up to 0.1 for free request slots
// and 0.1 for a shard already loaded. The result is not normalized, so it is only useful for
// comparing nodes scored with the same weights.
double ShardCapabilities::calculate_score(const NodeWeights& w) const {
    double gpu = 0.0;
    // A GPU reported with no memory scores like no GPU at all, so it does not collect the 0.2 for
    // being idle. Example: 12288 MB, 5000 units and 0% usage give 0.25 + 0.15 + 0.2 = 0.6.
    if (gpu_available && gpu_memory_mb != 0) {
        gpu = 0.5 * std::fmin(static_cast<double>(gpu_memory_mb) / 24576.0, 1.0) +
              0.3 * std::fmin(static_cast<double>(gpu_compute_units) / 10000.0, 1.0) +
              0.2 * (1.0 - gpu_usage / 100.0);
    }
    // Cores count up to 16, since 16 * 0.0625 is 1. Eight cores at 50% usage give 0.5 * 0.5 =
    // 0.25.
    const double cpu =
        (1.0 - cpu_usage / 100.0) * std::fmin(static_cast<double>(cpu_cores) * 0.0625, 1.0);
    const double memory = static_cast<double>(memory_available_mb) /
                          static_cast<double>(std::max<std::uint64_t>(memory_total_mb, 1));
    // Falls off smoothly with delay: 0 ms gives 1, 100 ms gives 0.5, 300 ms gives 0.25.
    const double latency = 1.0 / (1.0 + latency_ms / 100.0);
    // fmin/fmax ignore a NaN operand: a reputation that is not a number counts as 0.
    const double rep = std::fmin(std::fmax(reputation, 0.0), 1.0);
    // Turns negative when more requests are active than max_concurrent, so an overloaded node
    // loses score. The floor of 1 avoids dividing by zero.
    const double load = 1.0 - static_cast<double>(active_requests) /
                                  static_cast<double>(std::max<std::uint32_t>(max_concurrent, 1));
    double score = w.cpu_weight * cpu + w.memory_weight * memory + w.latency_weight * latency +
                   w.reputation_weight * rep + w.gpu_weight * gpu;
    score += 0.1 * load;
    if (shard_loaded) score += 0.1;
    return score;
}

// ---- ShardAnnouncement ----

std::optional<ShardAnnouncement> ShardAnnouncement::create(
    std::string peer_id, std::uint32_t shard_id, std::uint32_t total_shards,
    std::uint32_t total_layers, std::string multiaddr, std::string model_name) {
    // Must come first: zero shards would divide by zero below, and total_shards - 1 would wrap.
    if (total_shards == 0) return std::nullopt;
    const std::uint32_t per_shard = total_layers / total_shards;
    const bool last = shard_id == total_shards - 1;
    ShardAnnouncement a;
    a.peer_id = std::move(peer_id);
    a.shard_id = shard_id;
    // Numbers past the last shard are not refused; their range lies past the model's layers
    // and wraps like the u32 arithmetic it is made of.
    a.layer_start = shard_id * per_shard;
    // The last shard takes the remainder of the division. With 30 layers in 4 shards, per_shard is
    // 7: shard 0 gets 0-7, shard 2 gets 14-21 and shard 3 gets 21-30. The end is exclusive. With
    // fewer layers than shards, per_shard is 0 and the last shard holds all layers.
    a.layer_end = last ? total_layers : (shard_id + 1) * per_shard;
    a.num_layers = a.layer_end - a.layer_start;
    a.has_embeddings = shard_id == 0;
    a.has_output = last;
    a.multiaddr = std::move(multiaddr);
    a.capabilities = ShardCapabilities::detect();
    a.model_name = std::move(model_name);
    a.total_shards = total_shards;
    a.timestamp = unix_seconds_now();
    a.version = 2;
    a.quantization = QuantizationType::FP16;
    a.model_params_billions = 7.0f;
    return a;
}

// The shard number is the one required setting: if it is absent or does not parse, there is no
// announcement. The other settings fall back to defaults when absent or unreadable.
std::optional<ShardAnnouncement> ShardAnnouncement::from_env(std::string peer_id,
                                                             std::string multiaddr) {
    const auto shard_text = env_text("LLAMA_SHARD_ID");
    const auto shard_id = shard_text ? parse_u32(*shard_text) : std::nullopt;
    if (!shard_id) return std::nullopt;
    auto read_u32 = [](const char* name, std::uint32_t fallback) {
        const auto text = env_text(name);
        return text ? parse_u32(*text).value_or(fallback) : fallback;
    };
    const std::uint32_t total_shards = read_u32("LLAMA_TOTAL_SHARDS", 4);
    const std::uint32_t total_layers = read_u32("LLAMA_TOTAL_LAYERS", 32);
    std::string model_name = env_text("LLAMA_MODEL_NAME").value_or("llama-8b");
    QuantizationType quantization = QuantizationType::FP16;
    if (const auto text = env_text("LLAMA_QUANTIZATION")) {
        quantization = quantization_type::from_filename(*text).value_or(QuantizationType::FP16);
    }
    float params = 7.0f;
    if (const auto text = env_text("LLAMA_MODEL_PARAMS_B")) {
        params = parse_f32(*text).value_or(7.0f);
    }

    auto announcement = create(std::move(peer_id), *shard_id, total_shards, total_layers,
                               std::move(multiaddr), std::move(model_name));
    if (!announcement) return std::nullopt;
    // create() fills in FP16 and 7.0, so the configured values have to be written after it.
    announcement->quantization = quantization;
    announcement->model_params_billions = params;
    return announcement;
}

// A timestamp ahead of now counts as age 0, which keeps the unsigned subtraction from wrapping
// when clocks differ. The limit is exclusive: with a maximum age of 300 and timestamp 1000, the
// announcement is fresh at 1299 and stale at 1300. A maximum of 0 makes nothing fresh.
bool ShardAnnouncement::is_fresh_at(std::uint64_t max_age_secs, std::uint64_t now_secs) const {
    const std::uint64_t age = now_secs > timestamp ? now_secs - timestamp : 0;
    return age < max_age_secs;
}

// Uses system time, whereas the registry passes its own clock to is_fresh_at.
bool ShardAnnouncement::is_fresh(std::uint64_t max_age_secs) const {
    return is_fresh_at(max_age_secs, unix_seconds_now());
}

std::expected<p2p::Bytes, json::JsonError> ShardAnnouncement::to_bytes() const {
    auto text = json::to_text(*this);
    if (!text) return std::unexpected(std::move(text.error()));
    return p2p::Bytes(text->begin(), text->end());
}

std::expected<ShardAnnouncement, json::JsonError> ShardAnnouncement::from_bytes(
    p2p::ByteSpan bytes) {
    return json::from_text<ShardAnnouncement>(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// ---- ClusterMetadata ----

// ---- dht_keys ----

namespace dht_keys {

std::string cluster_key(std::string_view cluster) {
    return fmt::format("/llama-cluster/{}", cluster);
}

std::string shard_key(std::string_view cluster, std::uint32_t shard_id) {
    return fmt::format("/llama-cluster/{}/shard/{}", cluster, shard_id);
}

std::string all_shards_key(std::string_view cluster) {
    return fmt::format("/llama-cluster/{}/shards", cluster);
}

std::string metadata_key(std::string_view cluster) {
    return fmt::format("/llama-cluster/{}/metadata", cluster);
}

// Reads the number after the last slash, so "/llama-cluster/a/shard/3" gives 3, and a cluster name
// containing slashes does no harm. Text without a slash is parsed whole. The prefix is not
// checked, so the caller has to know that it holds a shard key.
std::optional<std::uint32_t> parse_shard_id(std::string_view key) {
    const auto slash = key.rfind('/');
    return parse_u32(slash == std::string_view::npos ? key : key.substr(slash + 1));
}

}  // namespace dht_keys

// ---- PipelineStatus ----

std::string PipelineStatus::to_string() const {
    return fmt::format(
        "Pipeline '{}': {}/{} shards, {} replicas, complete: {}, entry: {}, exit: {}", cluster_name,
        discovered_shards, expected_shards, total_replicas, is_complete, has_entry, has_exit);
}

// ---- KademliaShardDiscovery ----

KademliaShardDiscovery::KademliaShardDiscovery(std::string cluster_name)
    : cluster_name_(std::move(cluster_name)), clock_(unix_seconds_now) {}

KademliaShardDiscovery KademliaShardDiscovery::create(std::string cluster_name) {
    return KademliaShardDiscovery(std::move(cluster_name));
}

// A count set here stays in force: process_shard_record adopts an announced total only while none
// is set.
KademliaShardDiscovery KademliaShardDiscovery::with_expected_shards(std::string cluster_name,
                                                                    std::uint32_t expected) {
    KademliaShardDiscovery registry(std::move(cluster_name));
    registry.expected_shards_ = expected;
    return registry;
}

// Set this before calling add_shard, which records a routing depth only when the local id is
// known. Depths of peers added earlier are not filled in afterwards.
void KademliaShardDiscovery::set_local_peer_id(std::string peer_id) {
    local_peer_id_ = std::move(peer_id);
}

void KademliaShardDiscovery::update_routing_depth(const std::string& peer_id, std::uint32_t depth) {
    routing_depths_[peer_id] = depth;
}

// Governs the registry's freshness checks only. ShardAnnouncement::create stamps with system time,
// so a replacement clock must also count Unix seconds to be comparable.
void KademliaShardDiscovery::set_clock(UnixClock clock) {
    clock_ = std::move(clock);
}

bool KademliaShardDiscovery::fresh(const ShardAnnouncement& announcement) const {
    return announcement.is_fresh_at(stale_timeout_secs_, clock_());
}

p2p::Bytes KademliaShardDiscovery::shard_record_key(std::uint32_t shard_id) const {
    const std::string key = dht_keys::shard_key(cluster_name_, shard_id);
    return p2p::Bytes(key.begin(), key.end());
}

// Filed under the key of the announced shard, so replicas of one shard share a key. If the
// announcement cannot be encoded, the record carries an empty value.
p2p::kad::Record KademliaShardDiscovery::create_announcement_record(
    const ShardAnnouncement& announcement) const {
    return p2p::kad::Record(shard_record_key(announcement.shard_id),
                            announcement.to_bytes().value_or(p2p::Bytes{}));
}

// Keeps at most one announcement per peer within a shard: a repeat replaces the old entry in its
// place, a new peer goes to the end. That order matters, because equal scores go to the later
// entry. One peer may still appear under several shards. Callers must run rebuild_pipeline()
// afterwards.
void KademliaShardDiscovery::store(ShardAnnouncement announcement) {
    auto& replicas = shards_[announcement.shard_id];
    const auto same_peer = std::find_if(replicas.begin(), replicas.end(), [&](const auto& r) {
        return r.peer_id == announcement.peer_id;
    });
    if (same_peer != replicas.end()) {
        *same_peer = std::move(announcement);
    } else {
        replicas.push_back(std::move(announcement));
    }
}

// Decodes, checks and files one record from the network. Nothing is stored when the value does not
// decode, the announced total is above max_total_shards or the announcement is stale; only the
// second case is counted.
std::optional<ShardAnnouncement> KademliaShardDiscovery::process_shard_record(
    const p2p::kad::Record& record) {
    auto decoded = ShardAnnouncement::from_bytes(record.value);
    if (!decoded) return std::nullopt;
    if (decoded->total_shards > max_total_shards) {
        ++oversized_announcements_;
        return std::nullopt;
    }
    if (!fresh(*decoded)) {
        console::out(fmt::format("[DISCOVERY] Ignoring stale announcement for shard {} from {}",
                                 decoded->shard_id, escaped_text(decoded->peer_id)));
        return std::nullopt;
    }
    // Stores a copy, because the decoded announcement is still needed for the log line and the
    // return value.
    store(*decoded);
    rebuild_pipeline();
    // The first accepted announcement fixes the count; later ones with another total do not change
    // it.
    if (!expected_shards_) expected_shards_ = decoded->total_shards;
    // The peer id is the announcing peer's own text, printed escaped.
    console::out(fmt::format("[DISCOVERY] Processed shard {} from {} (layers {}-{})",
                             decoded->shard_id, escaped_text(decoded->peer_id),
                             decoded->layer_start, decoded->layer_end));
    return std::move(*decoded);
}

// Files an announcement handed over directly. Unlike process_shard_record, it checks neither age
// nor total and leaves the expected shard count alone. A stale entry is stored but skipped by
// lookups until cleanup_stale() removes it.
void KademliaShardDiscovery::add_shard(ShardAnnouncement announcement) {
    if (local_peer_id_) {
        // Has to run before the announcement is moved into store(), which would leave its peer id
        // unspecified.
        routing_depths_[announcement.peer_id] =
            160 - xor_distance(*local_peer_id_, announcement.peer_id);
    }
    store(std::move(announcement));
    rebuild_pipeline();
}

void KademliaShardDiscovery::cleanup_stale() {
    // One reading of the clock judges all entries by the same moment.
    const std::uint64_t now = clock_();
    for (auto it = shards_.begin(); it != shards_.end();) {
        auto& replicas = it->second;
        std::erase_if(replicas,
                      [&](const auto& a) { return !a.is_fresh_at(stale_timeout_secs_, now); });
        // Shards left without replicas are dropped, so the size of shards_ counts only shards that
        // have an announcement. erase() returns the following element, which keeps the loop valid.
        it = replicas.empty() ? shards_.erase(it) : std::next(it);
    }
    rebuild_pipeline();
}

// Copies the shard numbers in the table's iteration order. It has to follow each change to
// shards_, or lookups would miss new shards.
void KademliaShardDiscovery::rebuild_pipeline() {
    pipeline_.clear();
    for (const auto& [shard_id, replicas] : shards_) pipeline_.push_back(shard_id);
}

std::vector<const ShardAnnouncement*> KademliaShardDiscovery::get_pipeline() const {
    return get_pipeline_with_priority(OptimizationPriority::Balanced);
}

// Picks the best fresh replica for each known shard. Shards without one are skipped, so the result
// can have gaps and a position in it is not a shard number. The pointers lead into the table and
// can dangle after the next store or cleanup.
std::vector<const ShardAnnouncement*> KademliaShardDiscovery::get_pipeline_with_priority(
    OptimizationPriority priority) const {
    std::vector<const ShardAnnouncement*> nodes;
    for (std::uint32_t shard_id : pipeline_) {
        if (const auto* best = get_best_node_for_shard_with_priority(shard_id, priority)) {
            nodes.push_back(best);
        }
    }
    return nodes;
}

const std::vector<ShardAnnouncement>* KademliaShardDiscovery::get_shard_replicas(
    std::uint32_t shard_id) const {
    const auto it = shards_.find(shard_id);
    return it == shards_.end() ? nullptr : &it->second;
}

const ShardAnnouncement* KademliaShardDiscovery::get_best_node_for_shard(
    std::uint32_t shard_id) const {
    return get_best_node_for_shard_with_priority(shard_id, OptimizationPriority::Balanced);
}

// Returns null both for an unknown shard and for one whose replicas have all expired. The clock is
// read once, so no replica expires midway through the comparison.
const ShardAnnouncement* KademliaShardDiscovery::get_best_node_for_shard_with_priority(
    std::uint32_t shard_id, OptimizationPriority priority) const {
    const auto* replicas = get_shard_replicas(shard_id);
    if (!replicas) return nullptr;
    const std::uint64_t now = clock_();
    const ShardAnnouncement* best = nullptr;
    double best_score = 0.0;
    for (const auto& candidate : *replicas) {
        if (!candidate.is_fresh_at(stale_timeout_secs_, now)) continue;
        const double score = calculate_priority_score(candidate, priority);
        // Not "greater than": equal scores, and a NaN on either side, go to the later one.
        if (!best || !(best_score > score)) {
            best = &candidate;
            best_score = score;
        }
    }
    return best;
}

// Blends the hardware score g with the quantization factors. With g 0.8, speed 2.0 and quality
// 0.999, Balanced gives 0.32 + 0.06 + 0.2997 = 0.6797, and Speed gives 0.4 + 0.1 = 0.5. Speed is
// divided by 10 but not capped, so the factor 15 counts as 1.5. A quantization value outside the
// tables makes at() throw.
double KademliaShardDiscovery::calculate_priority_score(const ShardAnnouncement& announcement,
                                                        OptimizationPriority priority) const {
    const double g = announcement.capabilities.calculate_score(weights_);
    const std::size_t q = index_of(announcement.quantization);
    const double speed = speed_factors.at(q);
    const double quality = static_cast<double>(quality_factors.at(q));
    const double memory = static_cast<double>(memory_factor(announcement.quantization));
    switch (priority) {
        case OptimizationPriority::Speed:
            return 0.5 * g + 0.5 * (speed / 10.0);
        case OptimizationPriority::Quality:
            return 0.5 * g + 0.5 * quality;
        case OptimizationPriority::Balanced:
            return 0.4 * g + 0.3 * (speed / 10.0) + 0.3 * quality;
        case OptimizationPriority::Memory: {
            const auto& caps = announcement.capabilities;
            const double free_share =
                static_cast<double>(caps.memory_available_mb) /
                static_cast<double>(std::max<std::uint64_t>(caps.memory_total_mb, 1));
            // A smaller memory factor scores higher. With g 0.8, factor 0.25 and half the memory
            // free: 0.24 + 0.3 + 0.15 = 0.69.
            return 0.3 * g + 0.4 * (1.0 - memory) + 0.3 * free_share;
        }
    }
    return 0.0;
}

// The best replica is chosen first and its flag checked afterwards, so other replicas of shard 0
// are not tried.
const ShardAnnouncement* KademliaShardDiscovery::entry_node() const {
    const auto* best = get_best_node_for_shard(0);
    return best && best->has_embeddings ? best : nullptr;
}

const ShardAnnouncement* KademliaShardDiscovery::exit_node() const {
    if (expected_shards_) {
        // A count of 0 (as a peer may announce) has no last shard.
        if (*expected_shards_ == 0) return nullptr;
        const auto* best = get_best_node_for_shard(*expected_shards_ - 1);
        return best && best->has_output ? best : nullptr;
    }
    // Without an expected count, the last shard is unknown, so the fresh announcement with an
    // output layer and the highest shard number is taken. On a tie, the one visited later wins.
    const std::uint64_t now = clock_();
    const ShardAnnouncement* exit = nullptr;
    for (const auto& [shard_id, replicas] : shards_) {
        for (const auto& a : replicas) {
            if (a.has_output && a.is_fresh_at(stale_timeout_secs_, now) &&
                (!exit || a.shard_id >= exit->shard_id)) {
                exit = &a;
            }
        }
    }
    return exit;
}

const ShardAnnouncement* KademliaShardDiscovery::next_shard(std::uint32_t current) const {
    // Adding 1 to the largest number would wrap to 0 and return the first shard as the successor.
    if (current == std::numeric_limits<std::uint32_t>::max()) return nullptr;
    return get_best_node_for_shard(current + 1);
}

const ShardAnnouncement* KademliaShardDiscovery::previous_shard(std::uint32_t current) const {
    if (current == 0) return nullptr;
    return get_best_node_for_shard(current - 1);
}

bool KademliaShardDiscovery::is_pipeline_complete() const {
    if (!expected_shards_) return false;
    const std::uint32_t n = *expected_shards_;
    // Besides being a quick exit, this bounds the loop by the number of shards held, however large
    // the expected count is. Expired shards still count here; the loop rejects them.
    if (shards_.size() < n) return false;
    for (std::uint32_t shard_id = 0; shard_id < n; ++shard_id) {
        if (!get_best_node_for_shard(shard_id)) return false;
    }
    // Also covers an expected count of 0: the loop is then empty, but exit_node() returns null, so
    // the pipeline is not complete.
    return entry_node() != nullptr && exit_node() != nullptr;
}

std::vector<std::uint32_t> KademliaShardDiscovery::get_missing_shards() const {
    std::vector<std::uint32_t> missing;
    if (!expected_shards_) return missing;
    // The cap bounds the loop and the list, since a count set through with_expected_shards is not
    // checked against the limit.
    const std::uint32_t count = std::min(*expected_shards_, max_total_shards);
    for (std::uint32_t shard_id = 0; shard_id < count; ++shard_id) {
        if (!get_best_node_for_shard(shard_id)) missing.push_back(shard_id);
    }
    return missing;
}

PipelineStatus KademliaShardDiscovery::status() const {
    PipelineStatus s;
    s.cluster_name = cluster_name_;
    // Counts expired shards until cleanup_stale() runs, as does the replica total, while the
    // completeness, entry, exit and missing fields consider fresh ones only.
    s.discovered_shards = static_cast<std::uint32_t>(shards_.size());
    s.expected_shards = expected_shards_.value_or(s.discovered_shards);
    s.total_replicas = static_cast<std::uint32_t>(replica_count());
    s.is_complete = is_pipeline_complete();
    s.has_entry = entry_node() != nullptr;
    s.has_exit = exit_node() != nullptr;
    s.missing_shards = get_missing_shards();
    return s;
}

std::size_t KademliaShardDiscovery::replica_count() const {
    std::size_t count = 0;
    for (const auto& [shard_id, replicas] : shards_) count += replicas.size();
    return count;
}

// Counts the leading bits that the two id hashes share, so a larger result means closer: equal ids
// give 64, and hashes that differ in the top bit give 0.
std::uint32_t KademliaShardDiscovery::xor_distance(std::string_view peer_a,
                                                   std::string_view peer_b) {
    return static_cast<std::uint32_t>(std::countl_zero(peer_hash(peer_a) ^ peer_hash(peer_b)));
}

std::uint32_t KademliaShardDiscovery::calculate_routing_depth(std::string_view peer_id) const {
    // 80 stands in while the local id is unknown. Computed depths run from 96 for equal hashes to
    // 160 for hashes that differ in the first bit, so the two cannot be confused.
    if (!local_peer_id_) return 80;
    return 160 - xor_distance(*local_peer_id_, peer_id);
}

}  // namespace varnel
