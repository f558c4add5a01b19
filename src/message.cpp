#include "varnel/message.hpp"

#include "varnel/unix_time.hpp"

namespace varnel {

JsonMessage JsonMessage::create(std::string from, std::string message) {
    JsonMessage m;
    m.from = std::move(from);
    m.message = std::move(message);
    m.timestamp = unix_seconds_now();
    m.send_time_ms = unix_millis_now();
    return m;
}

void JsonMessage::write_json(json::ObjectWriter& w) const {
    w.field("from", from);
    w.field("message", message);
    w.field("timestamp", timestamp);
    w.field("send_time_ms", send_time_ms);
}

std::expected<JsonMessage, json::JsonError> JsonMessage::read_json(json::ObjectReader& r) {
    JsonMessage m;
    r.field("from", m.from);
    r.field("message", m.message);
    r.field("timestamp", m.timestamp);
    r.field("send_time_ms", m.send_time_ms);
    return r.finish(std::move(m));
}

}  // namespace varnel
