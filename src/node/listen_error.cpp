#include "varnel/listen_error.hpp"

#include <fmt/format.h>

namespace varnel::node {

std::string listen_error(std::string_view address, std::string_view reason) {
    return fmt::format("Cannot listen on {}: {}", address, reason);
}

}  // namespace varnel::node
