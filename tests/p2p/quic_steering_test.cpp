// Steering by connection id: four sockets share a port, and the datagrams of one sender (which
// the kernel's hash alone would give to one of them) reach the member their destination id names
// (for a long header, modulo the group's size).
#include "transport/quic/steering.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace p2p::quic {
namespace {

constexpr std::size_t members = 4;
constexpr std::size_t cid_length = 16;

struct Socket {
    Socket() : fd(::socket(AF_INET, SOCK_DGRAM, 0)) {}
    ~Socket() { ::close(fd); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd;
};

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A short header whose destination id starts with `first`.
std::vector<std::uint8_t> short_header(std::uint8_t first) {
    std::vector<std::uint8_t> datagram(1 + cid_length + 30, 0x11);
    datagram[0] = 0x40;
    datagram[1] = first;
    return datagram;
}

// A long header (an Initial of version 1) with a destination id of `length` bytes starting with
// `first`.
std::vector<std::uint8_t> long_header(std::size_t length, std::uint8_t first) {
    std::vector<std::uint8_t> datagram{0xc0, 0, 0, 0, 1, static_cast<std::uint8_t>(length)};
    datagram.resize(6 + length + 30, 0x22);
    datagram[6] = first;
    return datagram;
}

class Steering : public ::testing::Test {
  protected:
    void SetUp() override {
        const int one = 1;
        for (auto& socket : sockets_)
            ASSERT_EQ(::setsockopt(socket.fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one), 0);
        sockaddr_in address = loopback(0);
        ASSERT_EQ(::bind(sockets_[0].fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t length = sizeof address;
        ::getsockname(sockets_[0].fd, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        for (std::size_t i = 1; i < members; ++i)
            ASSERT_EQ(::bind(sockets_[i].fd, reinterpret_cast<sockaddr*>(&address), sizeof address),
                      0);
        ASSERT_TRUE(steer_by_connection_id(sockets_[members - 1].fd, members));
    }

    // Sends `datagram` from the one sender; the member that received it, or nothing within 2 s.
    std::optional<std::size_t> receiver_of(const std::vector<std::uint8_t>& datagram) {
        const sockaddr_in to = loopback(port_);
        ::sendto(sender_.fd, datagram.data(), datagram.size(), 0,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to);
        std::array<pollfd, members> waiting{};
        for (std::size_t i = 0; i < members; ++i) waiting[i] = {sockets_[i].fd, POLLIN, 0};
        if (::poll(waiting.data(), waiting.size(), 2000) <= 0) return std::nullopt;
        for (std::size_t i = 0; i < members; ++i) {
            if (!(waiting[i].revents & POLLIN)) continue;
            std::uint8_t buffer[256];
            ::recv(sockets_[i].fd, buffer, sizeof buffer, 0);
            return i;
        }
        return std::nullopt;
    }

    std::array<Socket, members> sockets_;
    Socket sender_;
    std::uint16_t port_ = 0;
};

TEST_F(Steering, AnIdOfOursReachesTheMemberItNames) {
    for (std::uint8_t member = 0; member < members; ++member) {
        EXPECT_EQ(receiver_of(short_header(member)), member) << "short header, member " << +member;
        EXPECT_EQ(receiver_of(long_header(cid_length, member)), member)
            << "long header, member " << +member;
    }
}

TEST_F(Steering, AClientsOwnIdOfAnyLengthPicksAMemberByItsFirstByte) {
    const struct {
        std::size_t length;
        std::uint8_t first;
        std::size_t member;
    } cases[] = {{20, 1, 1}, {20, 6, 2}, {8, 3, 3}, {18, 255, 3}, {cid_length, 200, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(receiver_of(long_header(c.length, c.first)), c.member)
            << c.length << " bytes starting with " << +c.first;
}

TEST_F(Steering, AShortHeaderNamingNoMemberOrCutShortStillReachesOne) {
    EXPECT_TRUE(receiver_of(short_header(members)));
    EXPECT_TRUE(receiver_of({0x40}));
}

}  // namespace
}  // namespace p2p::quic
