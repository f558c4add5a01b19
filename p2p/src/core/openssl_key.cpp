#include "openssl_key.hpp"

#include <openssl/core_names.h>
#include <openssl/x509.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace p2p::detail {
namespace {

// A context for EVP_PKEY_fromdata of key type `name`, made once per thread: a context holds its
// key manager, and fetching that is the expensive part of making a key from raw bytes.
EVP_PKEY_CTX* fromdata_context(const char* name) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, name, nullptr));
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
    return ctx.release();
}

PkeyPtr public_from_data(EVP_PKEY_CTX* ctx, OSSL_PARAM* params) {
    EVP_PKEY* key = nullptr;
    if (ctx == nullptr || EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
        return nullptr;
    return PkeyPtr(key);
}

}  // namespace

PkeyPtr ed25519_public_key(ByteSpan raw) {
    constexpr std::size_t size = 32;
    if (raw.size() != size) return nullptr;
    thread_local const PkeyCtxPtr ctx(fromdata_context("ED25519"));
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                          const_cast<std::uint8_t*>(raw.data()), raw.size()),
        OSSL_PARAM_construct_end(),
    };
    return public_from_data(ctx.get(), params);
}

PkeyPtr ec_public_key(const char* group, ByteSpan point) {
    // A key with the curve and no point yet, one per curve and thread: a copy of it takes the
    // point several times faster than a key made from scratch, which builds its curve anew.
    struct Template {
        std::string group;
        PkeyPtr key;
    };
    thread_local std::vector<Template> templates;
    auto found = std::ranges::find(templates, std::string_view(group), &Template::group);
    if (found == templates.end()) {
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(group),
                                             0),
            OSSL_PARAM_construct_end(),
        };
        thread_local const PkeyCtxPtr ctx(fromdata_context("EC"));
        EVP_PKEY* key = nullptr;
        if (!ctx || EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEY_PARAMETERS, params) != 1)
            return nullptr;
        found = templates.insert(templates.end(), Template{group, PkeyPtr(key)});
    }
    PkeyPtr key(EVP_PKEY_dup(found->key.get()));
    // Decoding the point refuses one that is not on the curve.
    if (!key || EVP_PKEY_set1_encoded_public_key(key.get(), point.data(), point.size()) != 1)
        return nullptr;
    return key;
}

PkeyPtr spki_public_key(ByteSpan der) {
    const unsigned char* p = der.data();
    PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
    if (!key || p != der.data() + der.size()) return nullptr;
    return key;
}

bool verify_signature(EVP_PKEY* key, const EVP_MD* digest, ByteSpan message, ByteSpan signature) {
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, digest, nullptr, key) != 1) return false;
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                            message.size()) == 1;
}

}  // namespace p2p::detail
