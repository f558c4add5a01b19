// A record's field list: the one place that names its JSON fields, which both the JSON writer
// and the JSON reader follow (json.hpp). Light on purpose, so a record's header can list its
// fields without bringing in the JSON machinery:
//
//     struct Peer {
//         std::string name;
//         std::optional<std::uint32_t> port;
//         static constexpr auto json_fields() {
//             return std::tuple{json::field("name", &Peer::name), json::field("port",
//             &Peer::port)};
//         }
//     };
#pragma once

#include <string_view>
#include <tuple>

namespace varnel::json {

// One entry of a record's field list: the field's JSON name and its member.
template <typename Record, typename T>
struct Field {
    std::string_view name;
    T Record::*member;
};

template <typename Record, typename T>
constexpr Field<Record, T> field(std::string_view name, T Record::*member) {
    return {name, member};
}

// A record with a field list: `static constexpr auto json_fields()` returning a std::tuple of
// Field, in field order.
template <typename T>
concept ListedRecord = requires {
    T::json_fields();
};

}  // namespace varnel::json
