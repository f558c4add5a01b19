/*
 * Gives Noise failures their own std::error_category, so that they travel as ordinary
 * std::error_code values with readable text.
 */
#include "transport/noise/error.hpp"

#include <string>

namespace p2p::noise {
namespace {

class Category final : public std::error_category {
  public:
    const char* name() const noexcept override { return "noise"; }

    std::string message(int value) const override {
        // There is no default label, so compilers can warn when an Error value lacks a case. A
        // number without a case reaches the last return: 99 would read "noise: error 99".
        switch (static_cast<Error>(value)) {
            case Error::message_size:
                return "noise: handshake message has the wrong size";
            case Error::decrypt_failed:
                return "noise: message failed authentication";
            case Error::invalid_dh_key:
                return "noise: invalid Diffie-Hellman public key";
            case Error::invalid_payload:
                return "noise: malformed handshake payload";
            case Error::invalid_identity_key:
                return "noise: malformed identity key in handshake";
            case Error::invalid_signature:
                return "noise: identity signature over the static key does not verify";
            case Error::out_of_turn:
                return "noise: handshake step out of turn";
            case Error::key_generation:
                return "noise: no randomness for a fresh key";
        }
        return "noise: error " + std::to_string(value);
    }
};

}  // namespace

const std::error_category& error_category() noexcept {
    // Error categories are compared by address, so the whole program must share this one instance;
    // equal values from two instances would not compare equal.
    static const Category category;
    return category;
}

}  // namespace p2p::noise
