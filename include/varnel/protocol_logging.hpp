// Uniform console lines for connection and request-response transaction events.
//
// Connection lines begin with "[CONN]", transaction lines with "[TX]". Successes and progress
// (Established, Closed, Started, Completed) go to standard output; failures, rejections and
// time-outs to standard error. Each line is written whole, with its line break, under the console
// lock (console.hpp). The operations keep no state, never fail and may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "varnel/json_fields.hpp"

namespace varnel {

enum class ConnectionEventType { Established, Closed, Failed, Rejected };
enum class TransactionEventType { Started, Completed, Failed, Timeout };

// JSON names: the enumerator names.
std::span<const std::string_view> json_names(ConnectionEventType);
std::span<const std::string_view> json_names(TransactionEventType);

struct ConnectionLog {
    std::uint64_t timestamp = 0;  // whole seconds since the Unix epoch (0 before the epoch)
    ConnectionEventType event_type = ConnectionEventType::Established;
    std::string peer_id;
    std::string protocol;   // first word before "connection", e.g. QUIC
    std::string direction;  // second word before "connection", e.g. inbound
    std::optional<std::string> address;
    std::optional<std::string> error;  // the failure, or the reason of a rejection

    static constexpr auto json_fields() {
        return std::tuple{json::field("timestamp", &ConnectionLog::timestamp),
                          json::field("event_type", &ConnectionLog::event_type),
                          json::field("peer_id", &ConnectionLog::peer_id),
                          json::field("protocol", &ConnectionLog::protocol),
                          json::field("direction", &ConnectionLog::direction),
                          json::field("address", &ConnectionLog::address),
                          json::field("error", &ConnectionLog::error)};
    }
    bool operator==(const ConnectionLog&) const = default;
};

struct TransactionLog {
    std::uint64_t timestamp = 0;  // whole seconds since the Unix epoch (0 before the epoch)
    TransactionEventType event_type = TransactionEventType::Started;
    std::string protocol;
    std::optional<std::string> command;
    std::optional<std::string> request_id;
    std::string from;
    std::optional<std::string> to;
    std::optional<std::uint64_t> duration_ms;
    std::optional<std::string> error;
    std::optional<std::uint64_t> response_size;  // bytes

    static constexpr auto json_fields() {
        return std::tuple{json::field("timestamp", &TransactionLog::timestamp),
                          json::field("event_type", &TransactionLog::event_type),
                          json::field("protocol", &TransactionLog::protocol),
                          json::field("command", &TransactionLog::command),
                          json::field("request_id", &TransactionLog::request_id),
                          json::field("from", &TransactionLog::from),
                          json::field("to", &TransactionLog::to),
                          json::field("duration_ms", &TransactionLog::duration_ms),
                          json::field("error", &TransactionLog::error),
                          json::field("response_size", &TransactionLog::response_size)};
    }
    bool operator==(const TransactionLog&) const = default;
};

// The console line of an event, without the line break, and whether it belongs on standard error.
std::string format_line(const ConnectionLog& log);
std::string format_line(const TransactionLog& log);
bool goes_to_stderr(ConnectionEventType type);
bool goes_to_stderr(TransactionEventType type);

// Stamp a record with the current time and print its line.
void log_connection(ConnectionEventType event_type, const std::string& peer_id,
                    const std::string& protocol, const std::string& direction,
                    const std::optional<std::string>& address,
                    const std::optional<std::string>& error);
void log_connection_established(const std::string& peer_id, const std::string& protocol,
                                const std::string& direction, const std::string& address);
void log_connection_closed(const std::string& peer_id, const std::string& protocol,
                           const std::string& direction);
void log_connection_failed(const std::string& peer_id, const std::string& protocol,
                           const std::string& direction, const std::string& error);

void log_transaction(TransactionEventType event_type, const std::string& protocol,
                     const std::optional<std::string>& command,
                     const std::optional<std::string>& request_id, const std::string& from,
                     const std::optional<std::string>& to,
                     const std::optional<std::uint64_t>& duration_ms,
                     const std::optional<std::string>& error,
                     const std::optional<std::uint64_t>& response_size);
void log_transaction_started(const std::string& protocol, const std::optional<std::string>& command,
                             const std::optional<std::string>& request_id, const std::string& from,
                             const std::optional<std::string>& to);
void log_transaction_completed(const std::string& protocol,
                               const std::optional<std::string>& command,
                               const std::optional<std::string>& request_id,
                               const std::string& from, const std::optional<std::string>& to,
                               std::uint64_t duration_ms,
                               const std::optional<std::uint64_t>& response_size);
void log_transaction_failed(const std::string& protocol, const std::optional<std::string>& command,
                            const std::optional<std::string>& request_id, const std::string& from,
                            const std::optional<std::string>& to, const std::string& error);
void log_transaction_timeout(const std::string& protocol, const std::optional<std::string>& command,
                             const std::optional<std::string>& request_id, const std::string& from,
                             const std::optional<std::string>& to);

}  // namespace varnel
