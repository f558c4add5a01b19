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

}  // namespace varnel
