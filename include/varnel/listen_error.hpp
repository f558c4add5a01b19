// The start-up error of a node program that cannot listen: one wording for every program, so
// the error names the address that failed ("Error: {}" on standard error, exit status 1).
#pragma once

#include <string>
#include <string_view>

namespace varnel::node {

// "Cannot listen on {address}: {reason}". `address` is the multiaddr text as the program formed
// it from its options (also when it does not parse); `reason` the parser's or the system's
// error text ("Address already in use").
std::string listen_error(std::string_view address, std::string_view reason);

}  // namespace varnel::node
