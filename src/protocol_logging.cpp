#include "varnel/protocol_logging.hpp"

#include <fmt/format.h>

#include <array>

#include "varnel/console.hpp"
#include "varnel/unix_time.hpp"

namespace varnel {
namespace {

constexpr std::array<std::string_view, 4> connection_names{"Established", "Closed", "Failed",
                                                           "Rejected"};
constexpr std::array<std::string_view, 4> transaction_names{"Started", "Completed", "Failed",
                                                            "Timeout"};

std::string_view or_text(const std::optional<std::string>& value, std::string_view absent) {
    return value ? std::string_view(*value) : absent;
}

template <typename Log>
void print(const Log& log) {
    const std::string line = format_line(log);
    if (goes_to_stderr(log.event_type)) {
        console::err(line);
    } else {
        console::out(line);
    }
}

}  // namespace

std::span<const std::string_view> json_names(ConnectionEventType) {
    return connection_names;
}
std::span<const std::string_view> json_names(TransactionEventType) {
    return transaction_names;
}

std::string format_line(const ConnectionLog& log) {
    switch (log.event_type) {
        case ConnectionEventType::Established:
            return fmt::format("[CONN] ✓ {} {} connection established: {} ({})", log.protocol,
                               log.direction, log.peer_id, or_text(log.address, "unknown"));
        case ConnectionEventType::Closed:
            return fmt::format("[CONN] ✗ {} {} connection closed: {}", log.protocol, log.direction,
                               log.peer_id);
        case ConnectionEventType::Failed:
            return fmt::format("[CONN] ✗ {} {} connection failed: {} - {}", log.protocol,
                               log.direction, log.peer_id, or_text(log.error, "unknown error"));
        case ConnectionEventType::Rejected:
            return fmt::format("[CONN] ✗ {} {} connection rejected: {} - {}", log.protocol,
                               log.direction, log.peer_id, or_text(log.error, "unknown reason"));
    }
    return {};
}

std::string format_line(const TransactionLog& log) {
    const std::string_view command = or_text(log.command, "unknown");
    const std::string_view request = or_text(log.request_id, "none");
    switch (log.event_type) {
        case TransactionEventType::Started:
            return fmt::format("[TX] → {} transaction started: {} (req: {}) from {} to {}",
                               log.protocol, command, request, log.from,
                               or_text(log.to, "unknown"));
        case TransactionEventType::Completed:
            return fmt::format(
                "[TX] ✓ {} transaction completed: {} (req: {}) in {} (size: {})", log.protocol,
                command, request,
                log.duration_ms ? fmt::format("{}ms", *log.duration_ms) : "unknown",
                log.response_size ? fmt::format("{} bytes", *log.response_size) : "unknown");
        case TransactionEventType::Failed:
            return fmt::format("[TX] ✗ {} transaction failed: {} (req: {}) - {}", log.protocol,
                               command, request, or_text(log.error, "unknown error"));
        case TransactionEventType::Timeout:
            return fmt::format("[TX] ⏱ {} transaction timeout: {} (req: {})", log.protocol, command,
                               request);
    }
    return {};
}

bool goes_to_stderr(ConnectionEventType type) {
    return type == ConnectionEventType::Failed || type == ConnectionEventType::Rejected;
}

bool goes_to_stderr(TransactionEventType type) {
    return type == TransactionEventType::Failed || type == TransactionEventType::Timeout;
}

void log_connection(ConnectionEventType event_type, const std::string& peer_id,
                    const std::string& protocol, const std::string& direction,
                    const std::optional<std::string>& address,
                    const std::optional<std::string>& error) {
    print(ConnectionLog{unix_seconds_now(), event_type, peer_id, protocol, direction, address,
                        error});
}

void log_connection_established(const std::string& peer_id, const std::string& protocol,
                                const std::string& direction, const std::string& address) {
    log_connection(ConnectionEventType::Established, peer_id, protocol, direction, address,
                   std::nullopt);
}

void log_connection_closed(const std::string& peer_id, const std::string& protocol,
                           const std::string& direction) {
    log_connection(ConnectionEventType::Closed, peer_id, protocol, direction, std::nullopt,
                   std::nullopt);
}

void log_connection_failed(const std::string& peer_id, const std::string& protocol,
                           const std::string& direction, const std::string& error) {
    log_connection(ConnectionEventType::Failed, peer_id, protocol, direction, std::nullopt, error);
}

void log_transaction(TransactionEventType event_type, const std::string& protocol,
                     const std::optional<std::string>& command,
                     const std::optional<std::string>& request_id, const std::string& from,
                     const std::optional<std::string>& to,
                     const std::optional<std::uint64_t>& duration_ms,
                     const std::optional<std::string>& error,
                     const std::optional<std::uint64_t>& response_size) {
    print(TransactionLog{unix_seconds_now(), event_type, protocol, command, request_id, from, to,
                         duration_ms, error, response_size});
}

void log_transaction_started(const std::string& protocol, const std::optional<std::string>& command,
                             const std::optional<std::string>& request_id, const std::string& from,
                             const std::optional<std::string>& to) {
    log_transaction(TransactionEventType::Started, protocol, command, request_id, from, to,
                    std::nullopt, std::nullopt, std::nullopt);
}

void log_transaction_completed(const std::string& protocol,
                               const std::optional<std::string>& command,
                               const std::optional<std::string>& request_id,
                               const std::string& from, const std::optional<std::string>& to,
                               std::uint64_t duration_ms,
                               const std::optional<std::uint64_t>& response_size) {
    log_transaction(TransactionEventType::Completed, protocol, command, request_id, from, to,
                    duration_ms, std::nullopt, response_size);
}

void log_transaction_failed(const std::string& protocol, const std::optional<std::string>& command,
                            const std::optional<std::string>& request_id, const std::string& from,
                            const std::optional<std::string>& to, const std::string& error) {
    log_transaction(TransactionEventType::Failed, protocol, command, request_id, from, to,
                    std::nullopt, error, std::nullopt);
}

void log_transaction_timeout(const std::string& protocol, const std::optional<std::string>& command,
                             const std::optional<std::string>& request_id, const std::string& from,
                             const std::optional<std::string>& to) {
    log_transaction(TransactionEventType::Timeout, protocol, command, request_id, from, to,
                    std::nullopt, std::nullopt, std::nullopt);
}

}  // namespace varnel
