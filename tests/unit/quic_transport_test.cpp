#include "varnel/quic_transport.hpp"

#include <gtest/gtest.h>

namespace varnel {
namespace {

TEST(TransportError, EachKindShowsItsPrefixAndTheCarriedText) {
    const struct {
        TransportError error;
        const char* text;
    } cases[] = {
        {{TransportError::QuicConfig, "bad certificate"}, "QUIC config error: bad certificate"},
        {{TransportError::TcpConfig, "no socket"}, "TCP config error: no socket"},
        {{TransportError::NoiseConfig, "key rejected"}, "Noise config error: key rejected"},
        {{TransportError::NoiseConfig, ""}, "Noise config error: "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.to_string(), c.text);
        EXPECT_EQ(fmt::format("{}", c.error), c.text);
    }
}

}  // namespace
}  // namespace varnel
