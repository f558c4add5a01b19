"""UDP echo and round-trip probe used to check the test network itself.

    udp_probe.py serve PORT            echo every datagram back, for ever
    udp_probe.py ping ADDRESS PORT N   send N datagrams one at a time (0.5 s limit each) and print
                                       "sent N received M median_ms X"
"""

import socket
import statistics
import sys
import time


def serve(port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("0.0.0.0", port))
    while True:
        data, peer = sock.recvfrom(2048)
        sock.sendto(data, peer)


def ping(address, port, count):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.settimeout(0.5)
    rtts = []
    for i in range(count):
        payload = i.to_bytes(4, "big")
        start = time.monotonic()
        try:
            sock.sendto(payload, (address, port))
            while True:
                data, _ = sock.recvfrom(2048)
                if data == payload:
                    rtts.append((time.monotonic() - start) * 1000)
                    break
        except (socket.timeout, PermissionError):
            pass  # lost, or refused by a firewall rule of this host
    median = statistics.median(rtts) if rtts else float("nan")
    print(f"sent {count} received {len(rtts)} median_ms {median:.1f}", flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        serve(int(sys.argv[2]))
    else:
        ping(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
