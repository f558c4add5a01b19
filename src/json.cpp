/*
 * Checks, reads and writes JSON text. A first pass checks the text and builds no tree; what comes
 * back is a node with a decoded scalar, or with the type and place of an array or object inside
 * the text. Cursors, typed readers and the conversion to a generic value then walk that text again
 * from the saved place, partly without bounds checks, so the text must have passed the check and
 * must outlive its nodes. Nodes made from a generic value have an empty source and carry their
 * members themselves, and walking code branches on that. Writing appends to one output that keeps
 * its first error.
 */
#include "varnel/json.hpp"

#include "varnel/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <unordered_set>

namespace varnel::json {

std::string JsonError::to_string() const {
    if (position.line == 0) return message;
    return fmt::format("{} at line {} column {}", message, position.line, position.column);
}

// A number_integer may hold a value of either sign, so the sign is looked at and not just the
// type. The kind follows the stored type otherwise: 1.0 is a Fraction although it is whole.
// Anything that is not a number gives nullopt.
std::optional<NumberKind> number_kind(const Value& value) {
    switch (value.type()) {
        case Value::value_t::number_unsigned:
            return NumberKind::NonNegativeInteger;
        case Value::value_t::number_integer:
            return value.get<std::int64_t>() < 0 ? NumberKind::NegativeInteger
                                                 : NumberKind::NonNegativeInteger;
        case Value::value_t::number_float:
            return NumberKind::Fraction;
        default:
            return std::nullopt;
    }
}

// The pointer leads into the map itself, so it is good only while that entry stays where it is; an
// absent key gives nullptr.
const Value* find(const Map& map, const std::string& key) {
    const auto found = map.find(key);
    return found == map.end() ? nullptr : &found->second;
}

namespace {

// The first byte's high bits tell the length and each further byte carries six bits. U+20AC takes
// the three-byte branch and becomes E2 82 AC. The caller must not pass a surrogate, which this
// would encode without complaint; parse_escape refuses lone ones and joins pairs first.
void append_utf8(std::string& out, std::uint32_t code_point) {
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

// Whether a well-formed JSON number that std::from_chars found out of range is one too small for
// f64 rather than too large: whether its magnitude is below 1, told from its digits and exponent
// (the decimal exponent of its first non-zero digit plus the written exponent is negative).
bool underflows(std::string_view number) {
    if (number.front() == '-') number.remove_prefix(1);
    const std::size_t e = number.find_first_of("eE");
    const std::string_view mantissa = number.substr(0, e);
    // Without a point, find gives npos and the minimum puts the point at the end of the mantissa,
    // so "123" is treated like "123.".
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    const std::size_t first = mantissa.find_first_of("123456789");
    if (first == std::string_view::npos) return true;  // zero cannot overflow
    // The power of ten of the first non-zero digit. In "123.4" it is 3 - 0 - 1 = 2; in "0.004" the
    // point is at 1 and the digit at 4, which gives -3.
    const long long lead = first < point ? static_cast<long long>(point - first - 1)
                                         : -static_cast<long long>(first - point);
    long long exponent = 0;
    if (e != std::string_view::npos) {
        std::string_view digits = number.substr(e + 1);
        const bool minus = digits.front() == '-';
        if (digits.front() == '-' || digits.front() == '+') digits.remove_prefix(1);
        for (const char c : digits) {
            // An exponent may be written with any number of digits; the cap keeps the sum from
            // overflowing and leaves its sign as it was.
            exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);  // saturates
        }
        if (minus) exponent = -exponent;
    }
    // "12e-400" gives 1 - 400 = -399, an underflow; "0.001e400" gives -3 + 400 = 397, too large.
    return lead + exponent < 0;
}

// Recursive-descent reader of RFC 8259 JSON. It checks a whole text without building anything
// (check_document), and reads one value of a checked text at a time (read_value): a scalar
// whole, an array or object as a node that refers to its text.
class Parser {
  public:
    // A parser can start in the middle of a text: `line` and `line_start` (the offset of that
    // line's first byte) must belong to `pos`, or the positions in errors come out wrong.
    Parser(std::string_view text, std::size_t pos, std::size_t line, std::size_t line_start)
        : text_(text), pos_(pos), line_(line), line_start_(line_start) {}

    // The first error of the text, if any.
    std::optional<JsonError> check_document() {
        skip_whitespace();
        // With no node the values are only checked. Every path that returns false has gone through
        // fail, so error_ is set here.
        if (!parse_value(nullptr, 0)) return std::move(error_);
        skip_whitespace();
        // One text holds one value: "1 2" fails at column 3.
        if (pos_ != text_.size()) {
            fail("trailing characters");
            return std::move(error_);
        }
        return std::nullopt;
    }

    // Reads the value at the current position of a checked text and moves past it.
    void read_value(Node& node) { parse_value(&node, 0); }
    // Moves past the value at the current position of a checked text.
    void skip_value() { parse_value(nullptr, 0); }
    // Reads the string at the current position of a checked text into `out`.
    void read_string(std::string& out) { parse_string(&out); }

    // The member counts of every array and object of the checked value at the current position,
    // in the order they open (one pass; four bytes a container), for build_value to reserve.
    void count_members(std::vector<std::uint32_t>& counts) {
        // A scalar at the top adds no count; build_value likewise takes none for a scalar, which
        // keeps the two in step.
        skip_whitespace();
        const char open = peek();
        if (open != '[' && open != '{') {
            skip_value();
            return;
        }
        // The slot is taken before the members are visited, so counts stand in opening order:
        // [[1,2],{}] gives 2, 2, 0. It is an index because the recursive calls push to the same
        // vector and may move its storage.
        const std::size_t slot = counts.size();
        counts.push_back(0);
        std::uint32_t count = 0;
        for (bool more = enter(open == '{' ? '}' : ']'); more; more = separator()) {
            ++count;
            if (open == '{') {
                // Keys are skipped as whole strings, so brackets, commas or colons inside them are
                // not taken for structure.
                parse_string(nullptr);
                skip_whitespace();
                ++pos_;  // the colon
            }
            count_members(counts);
        }
        counts[slot] = count;
    }

    // Builds the generic value of the checked value at the current position in one pass,
    // reserving each array and object from `counts` (from count_members, `next` the first
    // unused). A repeated key inside an object is the error.
    std::optional<JsonError> build_value(Value& out, const std::vector<std::uint32_t>& counts,
                                         std::size_t& next) {
        // The recursion here and in count_members has no depth check of its own; it is bounded
        // because check_document has already refused text nested deeper than max_depth.
        skip_whitespace();
        const char open = peek();
        if (open != '[' && open != '{') {
            Node scalar;
            read_value(scalar);
            out = scalar_value(scalar);
            return std::nullopt;
        }
        if (open == '[') {
            out = Value::array();
            auto& items = out.get_ref<Value::array_t&>();
            // `next` advances once for each container, before its members are built, the same
            // order in which count_members took its slots. Changing one walk without the other
            // would give containers each other's counts.
            items.reserve(counts[next++]);
            for (bool more = enter(']'); more; more = separator()) {
                if (auto error = build_value(items.emplace_back(), counts, next)) return error;
            }
            return std::nullopt;
        }
        // ordered_json looks keys up linearly, so the members are appended to its underlying
        // vector and repeats found afterwards by sorting their indices: n log n time and four
        // bytes a member beyond the members themselves.
        Node object;
        // The place of the opening brace is saved before enter moves past it, so that a cursor can
        // walk this object again if a key turns out to be repeated.
        object.type = Node::Type::Object;
        object.position = here();
        object.source = text_;
        object.offset = pos_;
        object.line_start = line_start_;
        out = Value::object();
        // Appending through the base container avoids the key lookup that the map's own insertion
        // does for each member. The price is that repeats get in, and they must be looked for
        // below.
        auto& members = static_cast<Value::object_t::Container&>(out.get_ref<Value::object_t&>());
        members.reserve(counts[next++]);
        for (bool more = enter('}'); more; more = separator()) {
            std::string key;
            parse_string(&key);
            skip_whitespace();
            ++pos_;  // the colon
            auto& member = members.emplace_back(std::move(key), Value());
            // A nested object is finished and checked before its parent, so a repeat inside it is
            // reported ahead of one in the parent, even when the parent's comes earlier in the
            // text.
            if (auto error = build_value(member.second, counts, next)) return error;
        }
        if (const auto repeat = first_repeat(members)) {
            // Key positions are not kept while building; only on an error is the object walked
            // again, up to the repeated member. The loop stops with the cursor standing on it, so
            // key and key_position are that member's.
            MemberCursor member(object);
            while (member.next() && member.index() < *repeat) {
            }
            return JsonError{fmt::format("duplicate key `{}`", member.key()),
                             member.key_position()};
        }
        return std::nullopt;
    }

    // Line counting happens here alone. That is enough because parse_string refuses a raw line
    // break inside a string. "\r\n" counts as one line, since '\r' is plain space.
    void skip_whitespace() {
        while (!at_end()) {
            const char c = peek();
            if (c == '\n') {
                ++line_;
                line_start_ = pos_ + 1;
            } else if (c != ' ' && c != '\t' && c != '\r') {
                return;
            }
            ++pos_;
        }
    }

    // Columns start at 1 and count bytes, so a character of two bytes in UTF-8 moves the column by
    // two.
    Position here() const { return {line_, pos_ - line_start_ + 1}; }
    // There is no bounds check: call it only after at_end has said no, or on checked text, where a
    // closing bracket or quote is bound to follow.
    char peek() const { return text_[pos_]; }
    void advance() { ++pos_; }
    std::size_t pos() const { return pos_; }
    std::size_t line() const { return line_; }
    std::size_t line_start() const { return line_start_; }

  private:
    bool at_end() const { return pos_ >= text_.size(); }

    // The error is placed at the current position, so a caller that wants it elsewhere moves pos_
    // first. Standing at the end of the text changes the message to "unexpected end of input". The
    // false it returns lets callers write `return fail(...)`.
    bool fail(std::string_view message) {
        error_ = JsonError{
            at_end() ? fmt::format("unexpected end of input ({})", message) : std::string(message),
            here()};
        return false;
    }

    // Moves into a checked array or object: whether a member follows.
    bool enter(char close) {
        // For an empty container the closing bracket is consumed too, so after a false the
        // position is past the whole value, as it is when separator returns false.
        ++pos_;
        skip_whitespace();
        if (peek() != close) return true;
        ++pos_;
        return false;
    }
    // Moves past what follows a member of a checked array or object: whether another follows.
    bool separator() {
        skip_whitespace();
        const bool more = peek() == ',';
        // This steps over the comma or the closing bracket alike; in checked text nothing else can
        // stand here.
        ++pos_;
        skip_whitespace();
        return more;
    }

    // The index of the first member whose key an earlier member has, if any.
    static std::optional<std::size_t> first_repeat(const Value::object_t::Container& members) {
        std::vector<std::uint32_t> order(members.size());
        for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
        // The sort must be stable: among equal keys the indices stay ascending, so every index but
        // the first of a run is a true repeat of an earlier member.
        std::stable_sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
            return members[x].first < members[y].first;
        });
        std::optional<std::size_t> repeat;
        for (std::size_t i = 1; i < order.size(); ++i) {
            // Runs come in key order, not text order, so the lowest repeating index is kept. Keys
            // a, b, b, a sort to indices 0, 3, 1, 2; the repeats are 3 and 2, and the result is 2.
            if (members[order[i]].first == members[order[i - 1]].first &&
                (!repeat || order[i] < *repeat)) {
                repeat = order[i];
            }
        }
        return repeat;
    }

    // Moves the string out of the node, which is spent afterwards. build_value handles arrays and
    // objects itself, so the default case stands for null.
    static Value scalar_value(Node& node) {
        switch (node.type) {
            case Node::Type::Boolean:
                return Value(node.boolean);
            case Node::Type::Unsigned:
                return Value(node.unsigned_value);
            case Node::Type::Negative:
                return Value(node.negative_value);
            case Node::Type::Float:
                return Value(node.float_value);
            case Node::Type::String:
                return Value(std::move(node.text));
            default:
                return Value(nullptr);
        }
    }

    // Reads into `node` when there is one, else only checks and skips. An array or object is
    // always skipped: into a node go its type and where its text lies.
    bool parse_value(Node* node, std::size_t depth) {
        if (at_end()) return fail("expected value");
        if (node) node->position = here();
        switch (peek()) {
            case '{':
            case '[':
                // The offset is that of the opening bracket, and line_start goes with it, so a
                // later parser can resume here and still report lines and columns of the whole
                // text.
                if (node) {
                    node->type = peek() == '{' ? Node::Type::Object : Node::Type::Array;
                    node->source = text_;
                    node->offset = pos_;
                    node->line_start = line_start_;
                }
                // The contents are walked even when a node is wanted, since the position must end
                // up after the value. Depth starts from 0 again on each later read, so a value
                // inside checked text cannot reach the limit.
                return peek() == '{' ? parse_object(depth + 1) : parse_array(depth + 1);
            case '"':
                if (node) node->type = Node::Type::String;
                return parse_string(node ? &node->text : nullptr);
            case 't':
                if (node) {
                    node->type = Node::Type::Boolean;
                    node->boolean = true;
                }
                return parse_literal("true");
            case 'f':
                // The flag is left as it was, unlike for true, so the node passed in has to be a
                // fresh one.
                if (node) node->type = Node::Type::Boolean;
                return parse_literal("false");
            case 'n':
                if (node) node->type = Node::Type::Null;
                return parse_literal("null");
            default:
                if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
                    if (node) return parse_number(*node);
                    // Checking does the full conversion into a throwaway node, so a number that is
                    // out of range is refused by the check and not first when it is read.
                    Node scratch;
                    return parse_number(scratch);
                }
                return fail("expected value");
        }
    }

    bool parse_literal(std::string_view word) {
        // Near the end substr gives a shorter piece, which simply does not match. What follows the
        // word is left to the caller: in "truex" the word passes and the x is refused as trailing
        // characters.
        if (text_.substr(pos_, word.size()) != word) return fail("expected value");
        pos_ += word.size();
        return true;
    }

    // Repeated keys are not looked for here, so they pass the check; build_value or the reader of
    // the object finds them later.
    bool parse_object(std::size_t depth) {
        // Each level of nesting is a recursive call, so this limit is what keeps hostile or broken
        // input from exhausting the stack.
        if (depth > max_depth) return fail("recursion limit exceeded");
        ++pos_;
        skip_whitespace();
        if (!at_end() && peek() == '}') {
            ++pos_;
            return true;
        }
        while (true) {
            // After a comma a key is required, so {"a":1,} fails at the closing brace.
            if (at_end() || peek() != '"') return fail("expected a string key");
            if (!parse_string(nullptr)) return false;
            skip_whitespace();
            if (at_end() || peek() != ':') return fail("expected `:`");
            ++pos_;
            skip_whitespace();
            if (!parse_value(nullptr, depth)) return false;
            skip_whitespace();
            if (at_end()) return fail("expected `,` or `}`");
            if (peek() == '}') {
                ++pos_;
                return true;
            }
            if (peek() != ',') return fail("expected `,` or `}`");
            ++pos_;
            skip_whitespace();
        }
    }

    bool parse_array(std::size_t depth) {
        if (depth > max_depth) return fail("recursion limit exceeded");
        ++pos_;
        skip_whitespace();
        if (!at_end() && peek() == ']') {
            ++pos_;
            return true;
        }
        while (true) {
            // After a comma a value is required, so [1,] fails in parse_value with "expected
            // value".
            if (!parse_value(nullptr, depth)) return false;
            skip_whitespace();
            if (at_end()) return fail("expected `,` or `]`");
            if (peek() == ']') {
                ++pos_;
                return true;
            }
            if (peek() != ',') return fail("expected `,` or `]`");
            ++pos_;
            skip_whitespace();
        }
    }

    // On success the position is just past the four digits. On failure it is at the offending
    // character, or at the end of the text when fewer than four characters remain.
    std::optional<std::uint32_t> parse_hex4() {
        if (pos_ + 4 > text_.size()) {
            // Moving to the end makes fail report an unexpected end of input.
            pos_ = text_.size();
            fail("incomplete escape");
            return std::nullopt;
        }
        std::uint32_t value = 0;
        for (int k = 0; k < 4; ++k, ++pos_) {
            const char c = peek();
            value <<= 4;
            if (c >= '0' && c <= '9') {
                value |= static_cast<std::uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                value |= static_cast<std::uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                value |= static_cast<std::uint32_t>(c - 'A' + 10);
            } else {
                fail("invalid escape");
                return std::nullopt;
            }
        }
        return value;
    }

    // Decodes one escape into `out`, or only checks it when `out` is null. An escape may stand for
    // one byte, up to four bytes of UTF-8, or be half of a pair that is read here as a whole.
    bool parse_escape(std::string* out) {
        ++pos_;  // the backslash
        if (at_end()) return fail("incomplete escape");
        const char c = peek();
        ++pos_;
        switch (c) {
            case '"':
                if (out) *out += '"';
                return true;
            case '\\':
                if (out) *out += '\\';
                return true;
            case '/':
                if (out) *out += '/';
                return true;
            case 'b':
                if (out) *out += '\b';
                return true;
            case 'f':
                if (out) *out += '\f';
                return true;
            case 'n':
                if (out) *out += '\n';
                return true;
            case 'r':
                if (out) *out += '\r';
                return true;
            case 't':
                if (out) *out += '\t';
                return true;
            case 'u':
                break;
            default:
                // Steps back so that the error points at the unknown character after the
                // backslash.
                --pos_;
                return fail("invalid escape");
        }
        // The offset of the backslash: the position is now past the 'u'. Surrogate errors go back
        // to it, so they point at the escape and not behind it.
        const std::size_t start = pos_ - 2;
        auto unit = parse_hex4();
        if (!unit) return false;
        std::uint32_t code_point = *unit;
        // A trailing surrogate stands for no character without a leading one before it, and UTF-8
        // has no form for it.
        if (code_point >= 0xDC00 && code_point <= 0xDFFF) {
            pos_ = start;
            return fail("lone trailing surrogate in hex escape");
        }
        if (code_point >= 0xD800 && code_point <= 0xDBFF) {
            if (text_.substr(pos_, 2) != "\\u") {
                pos_ = start;
                return fail("lone leading surrogate in hex escape");
            }
            pos_ += 2;
            auto low = parse_hex4();
            if (!low) return false;
            if (*low < 0xDC00 || *low > 0xDFFF) {
                pos_ = start;
                return fail("lone leading surrogate in hex escape");
            }
            code_point = 0x10000 + ((code_point - 0xD800) << 10) + (*low - 0xDC00);
        }
        if (out) append_utf8(*out, code_point);
        return true;
    }

    // Appends to `out` without clearing it, so callers hand in an empty string. After a failure
    // `out` may hold the part read so far.
    bool parse_string(std::string* out) {
        ++pos_;  // the opening quote
        while (true) {
            if (at_end()) return fail("unterminated string");
            const auto c = static_cast<unsigned char>(peek());
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (c == '\\') {
                if (!parse_escape(out)) return false;
            } else if (c < 0x20) {
                return fail("control character (\\u0000-\\u001F) found while parsing a string");
            } else if (c < 0x80) {
                if (out) *out += static_cast<char>(c);
                ++pos_;
            } else {
                // A length of 0 marks a malformed sequence at this position. A good one is copied
                // as it stands, so strings read here are valid UTF-8.
                const std::size_t length = utf8::sequence_length(text_, pos_);
                if (length == 0) return fail("invalid UTF-8 in string");
                if (out) out->append(text_.substr(pos_, length));
                pos_ += length;
            }
        }
    }

    // Checks for the end first, so a number may be the last thing in the text.
    bool digit() const { return !at_end() && peek() >= '0' && peek() <= '9'; }

    // The grammar is checked by hand first, and only then is the marked-off text converted, so the
    // form accepted does not depend on what from_chars would take.
    bool parse_number(Node& node) {
        const std::size_t start = pos_;
        const bool negative = peek() == '-';
        if (negative) ++pos_;
        if (!digit()) return fail("invalid number");
        if (peek() == '0') {
            ++pos_;
            // A leading zero stands alone: 01 is refused at its second digit, while 0, 0.5 and 0e1
            // pass.
            if (digit()) return fail("invalid number");
        } else {
            while (digit()) ++pos_;
        }
        // Set by a point or by an exponent, so 1.0 and 1e2 both read as Float, never as integers,
        // whatever their value.
        bool fraction = false;
        if (!at_end() && peek() == '.') {
            fraction = true;
            ++pos_;
            if (!digit()) return fail("invalid number");
            while (digit()) ++pos_;
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            fraction = true;
            ++pos_;
            if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
            if (!digit()) return fail("invalid number");
            while (digit()) ++pos_;
        }
        const char* first = text_.data() + start;
        const char* last = text_.data() + pos_;
        if (!fraction) {
            std::uint64_t magnitude = 0;
            // The minus is skipped because the target is unsigned; the sign is put back below.
            auto [end, ec] = std::from_chars(first + (negative ? 1 : 0), last, magnitude);
            // The limit is 2^63, the magnitude of the lowest std::int64_t, one more than that of
            // the highest.
            constexpr auto limit =
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
            if (ec == std::errc() && !negative) {
                node.type = Node::Type::Unsigned;
                node.unsigned_value = magnitude;
                return true;
            }
            if (ec == std::errc() && magnitude == 0) {
                // -0 has no integer form of its own: it reads as -0.0
                node.type = Node::Type::Float;
                node.float_value = -0.0;
                return true;
            }
            if (ec == std::errc() && magnitude <= limit) {
                node.type = Node::Type::Negative;
                // The negation is done on the unsigned value, where it wraps. For a magnitude of
                // 2^63 the cast then gives the lowest std::int64_t, whereas negating after the
                // cast would overflow.
                node.negative_value = static_cast<std::int64_t>(0 - magnitude);
                return true;
            }
            // An integer beyond 64 bits is still a number: it reads as the nearest f64, and the
            // record's own type rules decide what to make of it.
        }
        node.type = Node::Type::Float;
        double value = 0.0;
        auto [end, ec] = std::from_chars(first, last, value);
        if (ec == std::errc::result_out_of_range && end == last) {
            // from_chars leaves the value alone when out of range: too small a magnitude
            // underflows to zero (kept, with its sign), too large a one is not finite.
            if (!underflows(std::string_view(first, last))) {
                // Goes back so that the error points at the number's first character, and so that
                // a number ending the text is not reported as an unexpected end of input.
                pos_ = start;
                return fail("number out of range");
            }
            // 1e-400 becomes 0.0 and -1e-400 becomes -0.0, while 1e400 has been refused above.
            value = negative ? -0.0 : 0.0;
        } else if (ec != std::errc() || end != last || !std::isfinite(value)) {
            pos_ = start;
            return fail("number out of range");
        }
        node.float_value = value;
        return true;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
    std::size_t line_start_ = 0;
    std::optional<JsonError> error_;
};

// These words complete "found ..." in type errors, and they keep the number types apart so that
// the message shows why 1.0 was refused where an integer was expected.
std::string_view type_name(const Node& node) {
    switch (node.type) {
        case Node::Type::Null:
            return "null";
        case Node::Type::Boolean:
            return "boolean";
        case Node::Type::Unsigned:
            return "non-negative integer";
        case Node::Type::Negative:
            return "negative integer";
        case Node::Type::Float:
            return "number with fraction or exponent";
        case Node::Type::String:
            return "string";
        case Node::Type::Array:
            return "array";
        case Node::Type::Object:
            return "object";
    }
    return "value";
}

}  // namespace

// Two parsers run over the text: one checks it to the end, the other reads the top value. A scalar
// is copied into the node, but an array or object still refers to `text`, which the caller must
// keep alive. Repeated keys are no error yet. An empty text fails with "unexpected end of input
// (expected value)".
std::expected<Node, JsonError> parse(std::string_view text) {
    if (auto error = Parser(text, 0, 1, 0).check_document()) return std::unexpected(*error);
    Parser reader(text, 0, 1, 0);
    reader.skip_whitespace();
    Node node;
    reader.read_value(node);
    return node;
}

// For a node from text this walks over all members on each call, so it is better not called in a
// loop. Scalars give 0.
std::size_t Node::size() const {
    if (type != Type::Array && type != Type::Object) return 0;
    if (source.empty()) return built_items.size();
    std::size_t count = 0;
    for (MemberCursor member(*this); member.next();) ++count;
    return count;
}

// Moves to the next member without reading its value. The cursor keeps only an offset and its line
// data between calls and sets up a parser from them each time. Saved positions are always before
// the current value, or after it once value() has read it.
bool MemberCursor::next() {
    if (done_ || (node_.type != Node::Type::Array && node_.type != Node::Type::Object)) {
        return false;
    }
    // The first call leaves the index at 0. The call that finds the end still counts up, after
    // which done_ stops it.
    if (started_) ++index_;
    if (node_.source.empty()) {
        started_ = true;
        done_ = index_ >= node_.built_items.size();
        return !done_;
    }
    const char close = node_.type == Node::Type::Object ? '}' : ']';
    Parser walk(node_.source, pos_, line_, line_start_);
    if (!started_) {
        started_ = true;
        // Starts just inside the opening bracket, with the line data of the bracket itself.
        walk = Parser(node_.source, node_.offset + 1, node_.position.line, node_.line_start);
        walk.skip_whitespace();
    } else {
        // If value() was not called the position is still before the old value, which has to be
        // passed over; if it was called, skipping again would lose a member.
        if (!value_read_) walk.skip_value();
        walk.skip_whitespace();
        if (walk.peek() == ',') {
            walk.advance();
            walk.skip_whitespace();
        }
    }
    if (walk.peek() == close) {
        done_ = true;
        return false;
    }
    if (node_.type == Node::Type::Object) {
        key_position_ = walk.here();
        // The reader appends, so the previous member's key has to go first.
        key_.clear();
        walk.read_string(key_);
        walk.skip_whitespace();
        walk.advance();  // the colon
        walk.skip_whitespace();
    }
    // Saved before the value is touched, which is what lets value() read it on demand.
    pos_ = walk.pos();
    line_ = walk.line();
    line_start_ = walk.line_start();
    value_read_ = false;
    return true;
}

// Valid after next() has returned true. For a node from text the string is the cursor's own and
// changes with the next call of next(), so a caller that needs it longer has to copy it.
const std::string& MemberCursor::key() const {
    if (node_.source.empty() && node_.type == Node::Type::Object) {
        return node_.built_keys[index_];
    }
    return key_;
}

// Reads the value on the first call after next() and hands out the same node on later ones.
// Reading moves the saved position past the value, and value_read_ tells next() so.
const Node& MemberCursor::value() {
    if (node_.source.empty()) return node_.built_items[index_];
    if (!value_read_) {
        // The node is reset because parse_value appends to its text and leaves the flag alone for
        // false.
        value_ = Node{};
        Parser walk(node_.source, pos_, line_, line_start_);
        walk.read_value(value_);
        pos_ = walk.pos();
        line_ = walk.line();
        line_start_ = walk.line_start();
        value_read_ = true;
    }
    return value_;
}

// A node from text gives its value away, so calling value() again before next() finds only what
// the move left behind. A built node is copied from, since the cursor does not own it.
Node MemberCursor::take_value() {
    if (node_.source.empty()) return node_.built_items[index_];
    value();
    return std::move(value_);
}

std::expected<Value, JsonError> to_value(const Node& node) {
    switch (node.type) {
        case Node::Type::Null:
            return Value(nullptr);
        case Node::Type::Boolean:
            return Value(node.boolean);
        case Node::Type::Unsigned:
            return Value(node.unsigned_value);
        case Node::Type::Negative:
            return Value(node.negative_value);
        case Node::Type::Float:
            return Value(node.float_value);
        case Node::Type::String:
            return Value(node.text);
        case Node::Type::Array:
        case Node::Type::Object:
            break;
    }
    if (node.source.empty()) {  // built from a generic value: its members are at hand
        Value container = node.type == Node::Type::Array ? Value::array() : Value::object();
        // The views point at the keys stored in the node, which stay put during the loop. That
        // holds only for built nodes; with text the cursor reuses one string for its keys.
        std::unordered_set<std::string_view> seen;
        for (MemberCursor member(node); member.next();) {
            auto value = to_value(member.value());
            if (!value) return value;
            if (node.type == Node::Type::Array) {
                container.push_back(std::move(*value));
            } else if (!seen.insert(member.key()).second) {
                return std::unexpected(JsonError{fmt::format("duplicate key `{}`", member.key()),
                                                 member.key_position()});
            } else {
                // Appended to the underlying container because `seen` has already answered whether
                // the key is new, so the map's linear lookup is not needed.
                static_cast<Value::object_t::Container&>(container.get_ref<Value::object_t&>())
                    .emplace_back(member.key(), std::move(*value));
            }
        }
        return container;
    }
    // From text: one pass to count the members of every array and object, one to build them
    // into exactly reserved storage.
    std::vector<std::uint32_t> counts;
    // Both passes start at the node's own bracket with its line data, so they count the same
    // containers and errors carry positions in the whole text.
    Parser(node.source, node.offset, node.position.line, node.line_start).count_members(counts);
    Value value;
    std::size_t next = 0;
    Parser builder(node.source, node.offset, node.position.line, node.line_start);
    if (auto error = builder.build_value(value, counts, next)) return std::unexpected(*error);
    return value;
}

// Copies a generic value into a node tree. The source stays empty, which is how the cursor, size
// and to_value recognise a built node, and no positions are filled in, as there is no text to
// point at.
Node to_node(const Value& value) {
    Node node;
    switch (value.type()) {
        case Value::value_t::boolean:
            node.type = Node::Type::Boolean;
            node.boolean = value.get<bool>();
            break;
        case Value::value_t::number_unsigned:
            node.type = Node::Type::Unsigned;
            node.unsigned_value = value.get<std::uint64_t>();
            break;
        case Value::value_t::number_integer:
            // A signed value that is not negative becomes Unsigned, as it would if read from text,
            // so the typed readers treat 5 the same whichever way it came.
            if (value.get<std::int64_t>() < 0) {
                node.type = Node::Type::Negative;
                node.negative_value = value.get<std::int64_t>();
            } else {
                node.type = Node::Type::Unsigned;
                node.unsigned_value = value.get<std::uint64_t>();
            }
            break;
        case Value::value_t::number_float:
            node.type = Node::Type::Float;
            node.float_value = value.get<double>();
            break;
        case Value::value_t::string:
            node.type = Node::Type::String;
            node.text = value.get<std::string>();
            break;
        case Value::value_t::array:
            node.type = Node::Type::Array;
            for (const Value& item : value) node.built_items.push_back(to_node(item));
            break;
        case Value::value_t::object:
            node.type = Node::Type::Object;
            // Keys and items are pushed together, so one index serves both lists; the cursor
            // depends on that.
            for (const auto& [key, item] : value.items()) {
                node.built_keys.push_back(key);
                node.built_items.push_back(to_node(item));
            }
            break;
        default:  // null, and the binary and discarded values that JSON text cannot hold
            break;
    }
    return node;
}

namespace detail {

// Paths are built for messages: "a" and "b" give "a.b", and element_path then makes "a.b[2]" of
// index 2. At the top the path is empty and the name stands alone.
std::string member_path(const std::string& path, std::string_view name) {
    if (path.empty()) return std::string(name);
    return fmt::format("{}.{}", path, name);
}

std::string element_path(const std::string& path, std::size_t index) {
    return fmt::format("{}[{}]", path, index);
}

// ---- writing ----

void Output::fail(const std::string& path, std::string_view what) {
    // The first error is kept, so failures that follow from it do not hide it. Text already
    // appended stays, which means the text is of use only when no error is set.
    if (error) return;
    error = JsonError{path.empty() ? fmt::format("cannot write {}", what)
                                   : fmt::format("cannot write field `{}`: {}", path, what),
                      {}};
}

void write_bool(Output& out, bool value) {
    out.text += value ? "true" : "false";
}

void write_unsigned(Output& out, std::uint64_t value) {
    fmt::format_to(std::back_inserter(out.text), "{}", value);
}

void write_signed(Output& out, std::int64_t value) {
    fmt::format_to(std::back_inserter(out.text), "{}", value);
}

namespace {

// Shortest round-trip text of a finite number; integral values get ".0" and the exponent is
// written without "+" or leading zeros (1e16, 1e-7).
template <typename F>
void write_number(Output& out, const std::string& path, F value) {
    // JSON has no form for infinity or NaN, so nothing is appended and the error is set.
    if (!std::isfinite(value)) return out.fail(path, "a number that is not finite");
    std::array<char, 64> buffer{};
    // to_chars picks the shorter of the plain and the exponent form. 100000.0 comes out as "1e+05"
    // and ends as 1e5 without ".0", which still reads back as a Float because of its exponent.
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    std::string_view digits(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
    const std::size_t e = digits.find('e');
    if (e == std::string_view::npos) {
        out.text += digits;
        // Without the ".0", 3.0 would be written as 3 and read back as an integer.
        if (digits.find('.') == std::string_view::npos) out.text += ".0";
        return;
    }
    out.text += digits.substr(0, e + 1);
    std::string_view exponent = digits.substr(e + 1);
    if (exponent.front() == '-') {
        // "1e-07" is written as "1e", then "-", then "7" once the leading zero is dropped.
        out.text += '-';
        exponent.remove_prefix(1);
    } else if (exponent.front() == '+') {
        exponent.remove_prefix(1);
    }
    while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
    out.text += exponent;
}

}  // namespace

void write_double(Output& out, const std::string& path, double value) {
    write_number(out, path, value);
}

// Kept apart from write_double because the shortest digits depend on the type: 0.1f gives 0.1, but
// widened to double first it would give 0.10000000149011612.
void write_float(Output& out, const std::string& path, float value) {
    write_number(out, path, value);
}

void write_string(Output& out, const std::string& path, std::string_view value) {
    // The whole text is checked before the opening quote is written, so a bad string leaves
    // nothing behind in the output.
    if (!utf8::is_valid(value)) return out.fail(path, "text is not valid UTF-8");
    out.text += '"';
    for (const char c : value) {
        switch (c) {
            case '"':
                out.text += "\\\"";
                break;
            case '\\':
                out.text += "\\\\";
                break;
            case '\b':
                out.text += "\\b";
                break;
            case '\f':
                out.text += "\\f";
                break;
            case '\n':
                out.text += "\\n";
                break;
            case '\r':
                out.text += "\\r";
                break;
            case '\t':
                out.text += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    fmt::format_to(std::back_inserter(out.text), "\\u{:04x}",
                                   static_cast<unsigned>(c));
                } else {
                    out.text += c;
                }
        }
    }
    out.text += '"';
}

// Recurses through the value and extends the path at each level for error messages. After an error
// the loops stop at their next member, so the text is left incomplete and the error has to be
// looked at before using it.
void write_generic(Output& out, const std::string& path, const Value& value) {
    switch (value.type()) {
        case Value::value_t::null:
            out.text += "null";
            return;
        case Value::value_t::boolean:
            return write_bool(out, value.get<bool>());
        case Value::value_t::number_unsigned:
            return write_unsigned(out, value.get<std::uint64_t>());
        case Value::value_t::number_integer:
            return write_signed(out, value.get<std::int64_t>());
        case Value::value_t::number_float:
            return write_double(out, path, value.get<double>());
        case Value::value_t::string:
            return write_string(out, path, value.get_ref<const std::string&>());
        case Value::value_t::array: {
            out.text += '[';
            std::size_t i = 0;
            for (const Value& item : value) {
                if (out.error) return;
                if (i) out.text += ',';
                write_generic(out, element_path(path, i++), item);
            }
            out.text += ']';
            return;
        }
        case Value::value_t::object: {
            out.text += '{';
            bool first = true;
            for (const auto& [key, item] : value.items()) {
                if (out.error) return;
                if (!first) out.text += ',';
                first = false;
                // A key that is not valid UTF-8 is reported under the path of the object that
                // holds it.
                write_string(out, path, key);
                out.text += ':';
                write_generic(out, member_path(path, key), item);
            }
            out.text += '}';
            return;
        }
        default:
            return out.fail(path, "a binary or discarded value");
    }
}

// ---- reading ----

JsonError type_error(const Node& node, const std::string& path, std::string_view expected) {
    // The position is where the offending value begins. The path is left out at the top, where it
    // is empty.
    if (path.empty()) {
        return {fmt::format("invalid type: expected {}, found {}", expected, type_name(node)),
                node.position};
    }
    return {fmt::format("invalid type for field `{}`: expected {}, found {}", path, expected,
                        type_name(node)),
            node.position};
}

// The cursor must be standing on the repeated member, as key and position are taken from it;
// `path` names the object, not the key.
JsonError duplicate_key_error(const MemberCursor& object, const std::string& path) {
    return {path.empty() ? fmt::format("duplicate key `{}`", object.key())
                         : fmt::format("duplicate key `{}` in field `{}`", object.key(), path),
            object.key_position()};
}

namespace {

// `type` is the wording of the allowed range, such as "f32" or "at most 255", and ends up in
// brackets after the field.
JsonError range_error(const Node& node, const std::string& path, std::string_view type) {
    if (path.empty()) return {fmt::format("number out of range for {}", type), node.position};
    return {fmt::format("number out of range for field `{}` ({})", path, type), node.position};
}

}  // namespace

// Takes true and false only, not 0, 1 or "true". As in the other readers here, `out` keeps its
// value when the type is wrong.
ReadResult read_bool(const Node& node, const std::string& path, bool& out) {
    if (node.type != Node::Type::Boolean) return std::unexpected(type_error(node, path, "boolean"));
    out = node.boolean;
    return {};
}

ReadResult read_string(const Node& node, const std::string& path, std::string& out) {
    if (node.type != Node::Type::String) return std::unexpected(type_error(node, path, "string"));
    out = node.text;
    return {};
}

// The path is not used: errors from to_value name the repeated key and its position, but not the
// field it lies under.
ReadResult read_generic(const Node& node, const std::string&, Value& out) {
    auto value = to_value(node);
    if (!value) return std::unexpected(std::move(value.error()));
    out = std::move(*value);
    return {};
}

// Integers are taken as well, so 5 reads as 5.0; above 2^53 an integer may be rounded.
ReadResult read_double(const Node& node, const std::string& path, double& out) {
    switch (node.type) {
        case Node::Type::Unsigned:
            out = static_cast<double>(node.unsigned_value);
            return {};
        case Node::Type::Negative:
            out = static_cast<double>(node.negative_value);
            return {};
        case Node::Type::Float:
            out = node.float_value;
            return {};
        default:
            return std::unexpected(type_error(node, path, "number"));
    }
}

ReadResult read_float(const Node& node, const std::string& path, float& out) {
    double value = 0.0;
    if (auto result = read_double(node, path, value); !result) return result;
    // From half an ulp above the largest f32 on, the value would round to infinity.
    constexpr double f32_overflow = 0x1.ffffffp127;
    // The comparison includes the limit, because a value exactly half way rounds up to infinity.
    // 3.4028235e38 is kept and 1e39 is refused; very small values round to zero without an error.
    if (std::abs(value) >= f32_overflow) {
        return std::unexpected(range_error(node, path, "f32"));
    }
    out = static_cast<float>(value);
    return {};
}

ReadResult read_unsigned(const Node& node, const std::string& path, std::uint64_t max,
                         std::uint64_t& out) {
    // Only whole numbers in integer form count, so 1.0 and 1e2 are type errors. So is an integer
    // beyond 64 bits, which the parser has read as a Float.
    if (node.type != Node::Type::Unsigned) {
        return std::unexpected(type_error(node, path, "non-negative integer"));
    }
    // With a `max` of 255, 255 is taken and 256 gives "at most 255".
    if (node.unsigned_value > max) {
        return std::unexpected(range_error(node, path, fmt::format("at most {}", max)));
    }
    out = node.unsigned_value;
    return {};
}

ReadResult read_signed(const Node& node, const std::string& path, std::int64_t min,
                       std::int64_t max, std::int64_t& out) {
    if (node.type == Node::Type::Unsigned) {
        // `max` must not be negative, since the cast would turn it into a huge limit. Given that,
        // a Negative value needs only the check against `min`.
        if (node.unsigned_value > static_cast<std::uint64_t>(max)) {
            return std::unexpected(range_error(node, path, fmt::format("{} to {}", min, max)));
        }
        out = static_cast<std::int64_t>(node.unsigned_value);
        return {};
    }
    if (node.type == Node::Type::Negative) {
        if (node.negative_value < min) {
            return std::unexpected(range_error(node, path, fmt::format("{} to {}", min, max)));
        }
        out = node.negative_value;
        return {};
    }
    return std::unexpected(type_error(node, path, "integer"));
}

ReadResult read_enum(const Node& node, const std::string& path,
                     std::span<const std::string_view> names, std::size_t& out) {
    // The variant's name, as a string or as the only key of an object whose value is null.
    const std::string* name = nullptr;
    Position position = node.position;
    // The cursor is declared out here because `name` may point at the key it holds, which is used
    // until the end of the function.
    MemberCursor member(node);
    if (node.type == Node::Type::String) {
        name = &node.text;
    } else if (node.type == Node::Type::Object && node.size() == 1 && member.next() &&
               member.value().type == Node::Type::Null) {
        // Both "fast" and {"fast":null} name the variant `fast`; for the object form an error
        // points at the key, not at the brace.
        name = &member.key();
        position = member.key_position();
    } else {
        return std::unexpected(type_error(node, path, "string"));
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == *name) {
            // The result is the index in `names`, so the order of that list must match what the
            // caller makes of the number. Names are compared exactly, case included.
            out = i;
            return {};
        }
    }
    std::string list;
    for (const auto n : names) list += fmt::format("{}`{}`", list.empty() ? "" : ", ", n);
    return std::unexpected(
        JsonError{fmt::format("unknown variant `{}`{}, expected one of {}", *name,
                              path.empty() ? "" : fmt::format(" for field `{}`", path), list),
                  position});
}

}  // namespace detail

// Finds the value of one field, or nullptr when it is absent or an error is set. After an error
// each further call does nothing, so a caller can take all its fields and look at the error once.
// The pointer is good until the next call.
const Node* ObjectReader::take(std::string_view name, Presence presence) {
    if (error_) return nullptr;
    const std::string path = detail::member_path(path_, name);
    if (node_.type == Node::Type::Array) {
        // In the array form fields go by place and the name serves only for messages, so calls
        // must be made in the order of the elements.
        if (!elements_.next()) {
            // Here a missing element is an error unless the field is Defaulted, which is stricter
            // than the object form below, where only a Required one is.
            if (presence != Presence::Defaulted) {
                error_ =
                    JsonError{fmt::format("missing field `{}` (the array form has {} elements)",
                                          path, node_.size()),
                              node_.position};
            }
            return nullptr;
        }
        const Node* value = &elements_.value();
        taken_.emplace_back(name, value->position);
        return value;
    }
    // One walk over the members: the first of the name is read, the others skipped unread.
    bool found = false;
    // Members are compared by decoded key, and the walk goes on to the end after a match, as only
    // that shows a second one. Members that no call asks for are passed over without an error.
    for (MemberCursor member(node_); member.next();) {
        if (member.key() != name) continue;
        if (found) {
            error_ = JsonError{fmt::format("duplicate field `{}`", path), member.key_position()};
            return nullptr;
        }
        found = true;
        // The value is moved into the reader because the cursor ends with the loop and the
        // returned pointer must not lead into it.
        current_ = member.take_value();
    }
    if (!found) {
        if (presence == Presence::Required) {
            error_ = JsonError{fmt::format("missing field `{}`", path), node_.position};
        }
        return nullptr;
    }
    // The position is remembered by name so that fail can point at the value later, when current_
    // already holds another field.
    taken_.emplace_back(name, current_.position);
    return &current_;
}

// Takes over a failed result only when no error came before it, so the first one is what gets
// reported.
void ObjectReader::store(detail::ReadResult result) {
    if (!result && !error_) error_ = std::move(result.error());
}

// For a value that was read well but is refused afterwards. The error points at the value if the
// field was taken, and at the whole array or object if it was not.
void ObjectReader::fail(std::string_view name, std::string_view message) {
    if (error_) return;
    Position position = node_.position;
    for (const auto& [taken_name, value_position] : taken_) {
        if (taken_name == name) position = value_position;
    }
    error_ = JsonError{
        fmt::format("invalid value for field `{}`: {}", detail::member_path(path_, name), message),
        position};
}

// Call this after the last take: it steps to the next element, and finding one means there are too
// many. The object form is left alone.
void ObjectReader::check_length() {
    if (error_ || node_.type != Node::Type::Array || !elements_.next()) return;
    const Position extra = elements_.value().position;
    // The index equals the number of elements already taken. With [1,2,3] and two fields taken,
    // the message says 3 elements, expected 2, and points at the third.
    error_ = JsonError{fmt::format("the array form{} has {} elements, expected {}",
                                   path_.empty() ? "" : fmt::format(" of `{}`", path_),
                                   node_.size(), elements_.index()),
                       extra};
}

}  // namespace varnel::json
