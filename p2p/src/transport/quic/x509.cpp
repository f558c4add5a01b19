/*
 * Cuts a DER certificate into the pieces its check needs, in one forward pass that gives up at the
 * first element out of place. The outer SEQUENCE is split into signed part, algorithm and
 * signature; then the fields of the signed part are taken in their fixed order, and the extensions
 * go to a helper that also looks for duplicates. The resulting spans point into the caller's
 * bytes, which must outlive them.
 */
#include "transport/quic/x509.hpp"

#include <algorithm>

#include "transport/quic/der.hpp"

namespace p2p::quic::x509 {
namespace {

using der::context_tag;

// Certificate versions as the INTEGER in the TBS encodes them.
constexpr std::uint8_t version_3 = 2;

// Reads `Extensions ::= SEQUENCE SIZE (1..MAX) OF Extension` into `out`.
bool read_extensions(ByteSpan contents, std::vector<Extension>& out) {
    der::Reader reader(contents);
    while (!reader.at_end()) {
        auto extension = reader.take(der::sequence_tag);
        if (!extension) return false;
        der::Reader fields(extension->value);
        auto oid = fields.take(der::oid_tag);
        if (!oid) return false;
        bool critical = false;
        // An optional field: when the next tag is another one, the flag is empty and the same
        // element is then taken as the value.
        if (auto flag = fields.take(der::boolean_tag)) {
            // DER writes TRUE as 0xff and leaves out the default FALSE.
            if (flag->value.size() != 1 || flag->value[0] != 0xff) return false;
            critical = true;
        }
        auto value = fields.take(der::octet_string_tag);
        if (!value || !fields.at_end()) return false;
        out.push_back({oid->value, critical, value->value});
    }
    // An extension list that is present must hold at least one entry.
    if (out.empty()) return false;
    // No extension may appear twice.
    std::vector<ByteSpan> oids;
    // Sorting a separate list of ids puts equal ones side by side, so one pass finds them, while
    // out keeps the certificate's order.
    oids.reserve(out.size());
    for (const auto& extension : out) oids.push_back(extension.oid);
    const auto less = [](ByteSpan a, ByteSpan b) {
        return std::ranges::lexicographical_compare(a, b);
    };
    const auto same = [](ByteSpan a, ByteSpan b) { return std::ranges::equal(a, b); };
    std::ranges::sort(oids, less);
    return std::ranges::adjacent_find(oids, same) == oids.end();
}

}  // namespace

std::optional<Certificate> parse(ByteSpan der) {
    auto outer = der::read(der);
    // The element must fill the input: one of 500 bytes in a 501-byte input is refused.
    if (!outer || outer->tag != der::sequence_tag || outer->whole.size() != der.size())
        return std::nullopt;
    der::Reader certificate(outer->value);
    auto tbs = certificate.take(der::sequence_tag);
    auto algorithm = certificate.take(der::sequence_tag);
    auto signature = certificate.take(der::bit_string_tag);
    if (!tbs || !algorithm || !signature || !certificate.at_end()) return std::nullopt;
    // A BIT STRING starts with its count of unused bits, which must be 0 because a signature is
    // whole bytes.
    if (signature->value.empty() || signature->value[0] != 0) return std::nullopt;

    Certificate out{};
    // Tag and length are included, since the signature covers the encoded element and not just its
    // contents.
    out.tbs = tbs->whole;
    out.signature_algorithm = algorithm->whole;
    out.signature = signature->value.subspan(1);

    der::Reader fields(tbs->value);
    std::uint8_t version = 0;  // v1 when the field is left out
    if (auto explicit_version = fields.take(context_tag(0, true))) {
        der::Reader inner(explicit_version->value);
        auto number = inner.take(der::integer_tag);
        // The encoded number is one less than the version: 0, 1 and 2 pass as v1 to v3, and 3 is
        // refused.
        if (!number || !inner.at_end() || number->value.size() != 1 || number->value[0] > version_3)
            return std::nullopt;
        version = number->value[0];
    }
    auto serial = fields.take(der::integer_tag);
    auto inner_algorithm = fields.take(der::sequence_tag);
    auto issuer = fields.take(der::sequence_tag);
    auto validity = fields.take(der::sequence_tag);
    auto subject = fields.take(der::sequence_tag);
    auto public_key_info = fields.take(der::sequence_tag);
    if (!serial || !inner_algorithm || !issuer || !validity || !subject || !public_key_info)
        return std::nullopt;
    // The outer algorithm lies outside the signed bytes; requiring it to equal the inner one byte
    // for byte ties it to what was signed.
    if (!std::ranges::equal(inner_algorithm->whole, algorithm->whole)) return std::nullopt;
    out.public_key_info = public_key_info->whole;

    // Each time may have either of two tags, so the elements are read by position and read_time
    // judges the form. Two UTCTimes take 15 bytes each: the second starts at offset 15, and the
    // sum must be the full 30.
    auto not_before = der::read(validity->value);
    if (!not_before) return std::nullopt;
    auto begin = der::read_time(*not_before);
    auto not_after = der::read(validity->value.subspan(not_before->whole.size()));
    if (!begin || !not_after ||
        not_before->whole.size() + not_after->whole.size() != validity->value.size())
        return std::nullopt;
    auto end = der::read_time(*not_after);
    if (!end) return std::nullopt;
    out.not_before = *begin;
    out.not_after = *end;

    // The results are dropped on purpose: taking these only moves past them when present, so that
    // the extensions come next.
    fields.take(context_tag(1, false));  // issuerUniqueID, unused
    fields.take(context_tag(2, false));  // subjectUniqueID, unused
    if (auto extensions = fields.take(context_tag(3, true))) {
        if (version != version_3) return std::nullopt;
        der::Reader inner(extensions->value);
        auto list = inner.take(der::sequence_tag);
        if (!list || !inner.at_end() || !read_extensions(list->value, out.extensions))
            return std::nullopt;
    }
    // Catches unknown, repeated or misordered fields, since each of those stays unread.
    if (!fields.at_end()) return std::nullopt;
    return out;
}

}  // namespace p2p::quic::x509
