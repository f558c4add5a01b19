#include "transport/quic/steering.hpp"

#include <linux/filter.h>
#include <sys/socket.h>

#include <cstdint>
#include <iterator>

namespace p2p::quic {

bool steer_by_connection_id(int fd, std::size_t members) {
    // The program sees the datagram from its first byte (the UDP header is skipped). A short
    // header's destination id starts at byte 1, a long header's at byte 6 (after the version
    // and the id's length). An index past the group's end has the kernel hash instead.
    constexpr std::uint32_t hash_instead = 0xffffffff;
    const auto count = static_cast<std::uint32_t>(members);
    sock_filter program[] = {
        /* 0 */ BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 0),
        /* 1 */ BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x80, 3, 0),  // long header: to 5
        /* 2 */ BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 1),
        /* 3 */ BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, count, 4, 0),  // names no member: to 8
        /* 4 */ BPF_STMT(BPF_RET | BPF_A, 0),
        /* 5 */ BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 6),
        /* 6 */ BPF_STMT(BPF_ALU | BPF_MOD | BPF_K, count),
        /* 7 */ BPF_STMT(BPF_RET | BPF_A, 0),
        /* 8 */ BPF_STMT(BPF_RET | BPF_K, hash_instead),
    };
    const sock_fprog attached{static_cast<unsigned short>(std::size(program)), program};
    return ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &attached, sizeof attached) == 0;
}

}  // namespace p2p::quic
