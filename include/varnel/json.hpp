// The JSON conventions shared by every record of the library.
//
// Writing: one compact object (no whitespace), keys named and ordered as the record's fields, an
// absent optional as null, integers in decimal, f64 in the shortest form that reads back to the
// same value with ".0" on integral values (1.0), f32 in the shortest form that reads back to the
// same f32 (0.1f -> 0.1). Texts and keys must be valid UTF-8; non-finite numbers cannot be
// written. Both are writer errors.
//
// Reading: strict JSON (RFC 8259) with nesting limited to `max_depth`, strings checked for valid
// UTF-8 and lone surrogates, numbers beyond f64 rejected. Numbers keep three kinds: non-negative
// integer, negative integer, fraction/exponent, so that a reader can tell 5 from 5.0 and -1 from
// 1. An integer that does not fit in 64 bits is of the third kind (its nearest f64), and so is a
// number too small for f64 (zero of its sign): the record's type rules then refuse it where an
// integer is due. Only whitespace may follow the value. A record reads its keys in any order and
// skips unknown keys whatever their value; a missing required key, a repeated key or a value of
// the wrong type is an error that names the field (a dotted path for nested records,
// `shards[2].id` for list elements), with the line and column of the offending value. The array
// form, the field values in field order, is accepted in place of the object.
//
// A record takes part by listing its fields once, as {JSON name, member} pairs in field order;
// the writer and the reader both follow that list:
//
//     struct Peer {
//         std::string name;
//         std::optional<std::uint32_t> port;   // missing or null on reading, null on writing
//         double load = 0.0;
//         std::vector<std::string> tags;
//
//         static constexpr auto json_fields() {
//             return std::tuple{json::field("name", &Peer::name),
//                               json::field("port", &Peer::port),
//                               json::field("load", &Peer::load),
//                               json::field("tags", &Peer::tags)};
//         }
//     };
//
//     auto text = json::to_text(peer);                 // expected<std::string, JsonError>
//     auto back = json::from_text<Peer>(text.value());  // expected<Peer, JsonError>
//     auto from_params = json::from_value<Peer>(value); // from a generic value (no positions)
//
// Reading such a record reads every listed field as ObjectReader::field does (a std::optional
// may be missing or null, every other field is required) into a default-constructed record.
// A record whose reading needs more than its field list (a default for a missing key, a check
// of its own) declares the two members instead, and calls the field functions itself:
//
//     void write_json(json::ObjectWriter& w) const { w.field("name", name); ... }
//     static std::expected<Peer, json::JsonError> read_json(json::ObjectReader& r) {
//         Peer p;
//         r.field("name", p.name);
//         ...
//         return r.finish(std::move(p));   // the first error, or the record
//     }
//
// Field types: bool, integers, float, double, std::string, `Value`, std::optional<T>,
// std::vector<T>, std::map<std::string, T>, records, and enums that declare their JSON names by
// an ADL function `std::span<const std::string_view> json_names(E)` (names in enumerator order,
// enumerators numbered from 0; read from the name or from an object {"name":null}).
// `r.field_with_default(name, out)` leaves `out` as the caller set it when the key is missing.
// `r.fail(name, message)` records a record-specific error at that field's value.
#pragma once

#include <fmt/core.h>

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "varnel/json_fields.hpp"

namespace varnel::json {

// The generic JSON value: keeps the member order of objects and the three number kinds
// (number_unsigned, number_integer, number_float).
using Value = nlohmann::ordered_json;

// A map from text to JSON value, as held in command parameters and results.
using Map = std::map<std::string, Value>;

// The value stored under `key` in `map`, or nullptr when there is none.
const Value* find(const Map& map, const std::string& key);

// Nesting deeper than this is rejected on reading.
inline constexpr std::size_t max_depth = 128;

// Line and column (both from 1, the column counted in bytes) of a place in the text; 0/0 when
// the value did not come from text.
struct Position {
    std::size_t line = 0;
    std::size_t column = 0;
};

struct JsonError {
    std::string message;  // names the field or the offending value
    Position position;

    // "{message} at line {line} column {column}", or the message alone without a position.
    std::string to_string() const;
};

// The three kinds of JSON numbers. A number_integer value that is not negative (as built by
// Value(5) in code) counts as a non-negative integer.
enum class NumberKind { NonNegativeInteger, NegativeInteger, Fraction };
std::optional<NumberKind> number_kind(const Value& value);

// A parsed JSON value with the positions of its parts. Scalars hold their value. An array or an
// object holds no members: a MemberCursor reads them one at a time from the text it was parsed
// from (checked whole by parse), so a value that no record asks for is never built, and reading
// a message costs memory in proportion to what its records keep. Such a node refers to the text
// given to parse, which must outlive it.
struct Node {
    enum class Type : std::uint8_t {
        Null,
        Boolean,
        Unsigned,
        Negative,
        Float,
        String,
        Array,
        Object
    };
    Type type = Type::Null;
    Position position;  // of the value's first byte
    bool boolean = false;
    std::uint64_t unsigned_value = 0;
    std::int64_t negative_value = 0;
    double float_value = 0.0;
    std::string text;

    // The number of members of an array or object (a pass over its text); 0 for a scalar.
    std::size_t size() const;

    // An array or object read from text: the whole text, the offset of its opening bracket and
    // that of the start of its line. Empty for a node built from a generic value.
    std::string_view source;
    std::size_t offset = 0;
    std::size_t line_start = 0;
    // An array or object built from a generic value (to_node): its members, and an object's keys.
    std::vector<Node> built_items;
    std::vector<std::string> built_keys;
};

// Walks the members of an array or object node in order; a copy of nothing else. The node must
// outlive the cursor.
//
//     for (MemberCursor member(node); member.next();) use(member.key(), member.value());
class MemberCursor {
  public:
    explicit MemberCursor(const Node& container) : node_(container) {}

    // Moves to the next member; false after the last (and for a scalar).
    bool next();
    // The current member's key (objects; empty for arrays) and the position of its first byte.
    const std::string& key() const;
    Position key_position() const { return key_position_; }
    // The current member's value, read on first use; take_value moves it out instead.
    const Node& value();
    Node take_value();
    // The current member's index from 0.
    std::size_t index() const { return index_; }

  private:
    const Node& node_;
    bool started_ = false;
    bool done_ = false;
    bool value_read_ = false;
    std::size_t index_ = 0;
    // Where the walk through the text stands: before the current value until it is read, after
    // it once read.
    std::size_t pos_ = 0;
    std::size_t line_ = 0;
    std::size_t line_start_ = 0;
    std::string key_;
    Position key_position_;
    Node value_;
};

// Parses one JSON value; only whitespace may follow it. The node of an array or object refers
// to `text`.
std::expected<Node, JsonError> parse(std::string_view text);
// The generic value of a node; a repeated key inside an object is an error.
std::expected<Value, JsonError> to_value(const Node& node);
// The node of a generic value (no positions).
Node to_node(const Value& value);

class ObjectWriter;
class ObjectReader;

template <typename T>
concept WritableRecord = requires(const T& t, ObjectWriter& w) {
    t.write_json(w);
};
template <typename T>
concept ReadableRecord = requires(ObjectReader& r) {
    { T::read_json(r) } -> std::same_as<std::expected<T, JsonError>>;
};
template <typename E>
concept NamedEnum = std::is_enum_v<E> && requires(E e) {
    { json_names(e) } -> std::convertible_to<std::span<const std::string_view>>;
};

namespace detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename T>
struct IsMap<std::map<std::string, T>> : std::true_type {};

// ---- writing ----

struct Output {
    std::string text;
    std::optional<JsonError> error;
    void fail(const std::string& path, std::string_view what);
};

void write_bool(Output& out, bool value);
void write_unsigned(Output& out, std::uint64_t value);
void write_signed(Output& out, std::int64_t value);
void write_double(Output& out, const std::string& path, double value);
void write_float(Output& out, const std::string& path, float value);
void write_string(Output& out, const std::string& path, std::string_view value);
void write_generic(Output& out, const std::string& path, const Value& value);

std::string member_path(const std::string& path, std::string_view name);
std::string element_path(const std::string& path, std::size_t index);

template <typename T>
void write(Output& out, const std::string& path, const T& value);

}  // namespace detail

// Writes the members of one object; obtained from to_text or a nested record.
class ObjectWriter {
  public:
    template <typename T>
    void field(std::string_view name, const T& value) {
        if (out_.error) return;
        out_.text += first_ ? "\"" : ",\"";
        first_ = false;
        out_.text += name;  // field names are ASCII literals of the record
        out_.text += "\":";
        detail::write(out_, detail::member_path(path_, name), value);
    }

  private:
    template <typename T>
    friend void detail::write(detail::Output&, const std::string&, const T&);
    ObjectWriter(detail::Output& out, std::string path) : out_(out), path_(std::move(path)) {}
    detail::Output& out_;
    std::string path_;
    bool first_ = true;
};

namespace detail {

template <typename T>
void write(Output& out, const std::string& path, const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        write_bool(out, value);
    } else if constexpr (std::is_enum_v<T>) {
        static_assert(NamedEnum<T>, "declare json_names(E) for this enum");
        auto names = std::span<const std::string_view>(json_names(value));
        write_string(out, path, names[static_cast<std::size_t>(value)]);
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        write_unsigned(out, value);
    } else if constexpr (std::is_integral_v<T>) {
        write_signed(out, value);
    } else if constexpr (std::is_same_v<T, float>) {
        write_float(out, path, value);
    } else if constexpr (std::is_same_v<T, double>) {
        write_double(out, path, value);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        write_string(out, path, value);
    } else if constexpr (std::is_same_v<T, Value>) {
        write_generic(out, path, value);
    } else if constexpr (IsOptional<T>::value) {
        if (value) {
            write(out, path, *value);
        } else {
            out.text += "null";
        }
    } else if constexpr (IsVector<T>::value) {
        out.text += '[';
        for (std::size_t i = 0; i < value.size() && !out.error; ++i) {
            if (i) out.text += ',';
            write(out, element_path(path, i), value[i]);
        }
        out.text += ']';
    } else if constexpr (IsMap<T>::value) {
        out.text += '{';
        bool first = true;
        for (const auto& [key, item] : value) {
            if (out.error) break;
            if (!first) out.text += ',';
            first = false;
            write_string(out, path, key);
            out.text += ':';
            write(out, member_path(path, key), item);
        }
        out.text += '}';
    } else if constexpr (ListedRecord<T>) {
        out.text += '{';
        ObjectWriter writer(out, path);
        std::apply([&](const auto&... f) { (writer.field(f.name, value.*(f.member)), ...); },
                   T::json_fields());
        out.text += '}';
    } else {
        static_assert(WritableRecord<T>, "no JSON form for this type");
        out.text += '{';
        ObjectWriter writer(out, path);
        value.write_json(writer);
        out.text += '}';
    }
}

// ---- reading ----

using ReadResult = std::expected<void, JsonError>;

JsonError type_error(const Node& node, const std::string& path, std::string_view expected);
// The error of a key met twice, at the current member of `object`.
JsonError duplicate_key_error(const MemberCursor& object, const std::string& path);
ReadResult read_bool(const Node& node, const std::string& path, bool& out);
ReadResult read_string(const Node& node, const std::string& path, std::string& out);
ReadResult read_generic(const Node& node, const std::string& path, Value& out);
ReadResult read_double(const Node& node, const std::string& path, double& out);
ReadResult read_float(const Node& node, const std::string& path, float& out);
// Integers: unsigned types take only non-negative integers, signed types both integer kinds.
ReadResult read_unsigned(const Node& node, const std::string& path, std::uint64_t max,
                         std::uint64_t& out);
ReadResult read_signed(const Node& node, const std::string& path, std::int64_t min,
                       std::int64_t max, std::int64_t& out);
ReadResult read_enum(const Node& node, const std::string& path,
                     std::span<const std::string_view> names, std::size_t& out);

template <typename T>
ReadResult read(const Node& node, const std::string& path, T& out);

}  // namespace detail

// Reads the fields of one record from an object (or from its array form). The first error sticks:
// later calls do nothing, and finish() returns that error.
class ObjectReader {
  public:
    // Reads a required field; a std::optional field may be missing or null instead.
    template <typename T>
    void field(std::string_view name, T& out) {
        const Node* node =
            take(name, detail::IsOptional<T>::value ? Presence::Optional : Presence::Required);
        if (!node) {
            if constexpr (detail::IsOptional<T>::value) out.reset();
            return;
        }
        if constexpr (detail::IsOptional<T>::value) {
            if (node->type == Node::Type::Null) {
                out.reset();
                return;
            }
        }
        store(detail::read(*node, detail::member_path(path_, name), out));
    }

    // Reads a field that may be missing, leaving `out` as it was then.
    template <typename T>
    void field_with_default(std::string_view name, T& out) {
        if (const Node* node = take(name, Presence::Defaulted)) {
            store(detail::read(*node, detail::member_path(path_, name), out));
        }
    }

    // Records a record-specific error at the value of field `name` (or at the object).
    void fail(std::string_view name, std::string_view message);

    bool ok() const { return !error_; }

    // The first error, or `value` when every field was read (and an array form had no extra
    // elements).
    template <typename T>
    std::expected<T, JsonError> finish(T value) {
        check_length();
        if (error_) return std::unexpected(std::move(*error_));
        return value;
    }

  private:
    template <typename T>
    friend detail::ReadResult detail::read(const Node&, const std::string&, T&);
    ObjectReader(const Node& node, std::string path)
        : node_(node), path_(std::move(path)), elements_(node) {}

    // Required: must be there. Optional: may be missing from an object (not from an array form).
    // Defaulted: may be missing from both.
    enum class Presence { Required, Optional, Defaulted };
    // The value of field `name` (the next element in array form), valid until the next call; or
    // nullptr when it is missing or an error was recorded.
    const Node* take(std::string_view name, Presence presence);
    void store(detail::ReadResult result);
    void check_length();

    const Node& node_;
    std::string path_;
    MemberCursor elements_;  // the array form's walk
    Node current_;           // the value take() found in an object
    std::optional<JsonError> error_;
    std::vector<std::pair<std::string, Position>>
        taken_;  // where each field's value is, for fail()
};

namespace detail {

template <typename T>
ReadResult read(const Node& node, const std::string& path, T& out) {
    if constexpr (std::is_same_v<T, bool>) {
        return read_bool(node, path, out);
    } else if constexpr (std::is_enum_v<T>) {
        static_assert(NamedEnum<T>, "declare json_names(E) for this enum");
        std::size_t index = 0;
        auto result = read_enum(node, path, json_names(T{}), index);
        if (result) out = static_cast<T>(index);
        return result;
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        std::uint64_t value = 0;
        auto result = read_unsigned(node, path, std::numeric_limits<T>::max(), value);
        if (result) out = static_cast<T>(value);
        return result;
    } else if constexpr (std::is_integral_v<T>) {
        std::int64_t value = 0;
        auto result = read_signed(node, path, std::numeric_limits<T>::min(),
                                  std::numeric_limits<T>::max(), value);
        if (result) out = static_cast<T>(value);
        return result;
    } else if constexpr (std::is_same_v<T, float>) {
        return read_float(node, path, out);
    } else if constexpr (std::is_same_v<T, double>) {
        return read_double(node, path, out);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return read_string(node, path, out);
    } else if constexpr (std::is_same_v<T, Value>) {
        return read_generic(node, path, out);
    } else if constexpr (IsOptional<T>::value) {
        if (node.type == Node::Type::Null) {
            out.reset();
            return {};
        }
        typename T::value_type value{};
        auto result = read(node, path, value);
        if (result) out = std::move(value);
        return result;
    } else if constexpr (IsVector<T>::value) {
        if (node.type != Node::Type::Array) return std::unexpected(type_error(node, path, "array"));
        // Not reserved from the element count: a long list of elements that fail to read would
        // cost their full size before the first failure.
        T values;
        for (MemberCursor element(node); element.next();) {
            typename T::value_type value{};
            auto result = read(element.value(), element_path(path, element.index()), value);
            if (!result) return result;
            values.push_back(std::move(value));
        }
        out = std::move(values);
        return {};
    } else if constexpr (IsMap<T>::value) {
        if (node.type != Node::Type::Object) {
            return std::unexpected(type_error(node, path, "object"));
        }
        T values;
        for (MemberCursor member(node); member.next();) {
            typename T::mapped_type value{};
            auto result = read(member.value(), member_path(path, member.key()), value);
            if (!result) return result;
            if (!values.emplace(member.key(), std::move(value)).second) {
                return std::unexpected(duplicate_key_error(member, path));
            }
        }
        out = std::move(values);
        return {};
    } else if constexpr (ListedRecord<T>) {
        if (node.type != Node::Type::Object && node.type != Node::Type::Array) {
            return std::unexpected(type_error(node, path, "object"));
        }
        ObjectReader reader(node, path);
        T value{};
        std::apply([&](const auto&... f) { (reader.field(f.name, value.*(f.member)), ...); },
                   T::json_fields());
        auto read = reader.finish(std::move(value));
        if (!read) return std::unexpected(std::move(read.error()));
        out = std::move(*read);
        return {};
    } else {
        static_assert(ReadableRecord<T>, "no JSON form for this type");
        if (node.type != Node::Type::Object && node.type != Node::Type::Array) {
            return std::unexpected(type_error(node, path, "object"));
        }
        ObjectReader reader(node, path);
        auto value = T::read_json(reader);
        if (!value) return std::unexpected(std::move(value.error()));
        out = std::move(*value);
        return {};
    }
}

}  // namespace detail

// The compact JSON text of a record (or of any writable value).
template <typename T>
std::expected<std::string, JsonError> to_text(const T& value) {
    detail::Output out;
    detail::write(out, "", value);
    if (out.error) return std::unexpected(std::move(*out.error));
    return std::move(out.text);
}

// Reads a value of type T from a parsed node.
template <typename T>
std::expected<T, JsonError> from_node(const Node& node) {
    T value{};
    if (auto result = detail::read(node, "", value); !result) {
        return std::unexpected(std::move(result.error()));
    }
    return value;
}

// Reads a value of type T from JSON text.
template <typename T>
std::expected<T, JsonError> from_text(std::string_view text) {
    auto node = parse(text);
    if (!node) return std::unexpected(std::move(node.error()));
    return from_node<T>(*node);
}

// Reads a value of type T from a generic value (errors carry no position).
template <typename T>
std::expected<T, JsonError> from_value(const Value& value) {
    return from_node<T>(to_node(value));
}

// The generic value of a record (or of any writable value).
template <typename T>
std::expected<Value, JsonError> to_generic(const T& value) {
    auto text = to_text(value);
    if (!text) return std::unexpected(std::move(text.error()));
    auto node = parse(*text);
    if (!node) return std::unexpected(std::move(node.error()));
    return to_value(*node);
}

}  // namespace varnel::json

template <>
struct fmt::formatter<varnel::json::JsonError> : fmt::formatter<std::string_view> {
    auto format(const varnel::json::JsonError& error, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(error.to_string(), ctx);
    }
};
