"""Checks the test network itself: addresses reachable, delay both ways, loss, a cut and its
healing, and nothing left behind once the bed is closed."""

import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import netbed  # noqa: E402

PROBE = os.path.join(os.path.dirname(__file__), "udp_probe.py")


def probe(source, target, count):
    out = source.run(sys.executable, PROBE, "ping", target.address, "9000", str(count))
    match = re.search(r"sent (\d+) received (\d+) median_ms (\S+)", out)
    return int(match.group(2)), float(match.group(3))


def main():
    netbed.require_root()
    with netbed.NetBed(3) as bed:
        a, b, c = bed.hosts
        for host in (b, c):
            bed.start_process(f"echo-{host.index}",
                              host.exec_args(sys.executable, PROBE, "serve", "9000"))
        time.sleep(0.5)
        received, rtt = probe(a, b, 10)
        assert received == 10 and rtt < 10, (received, rtt)

        bed.set_delay(a, 20)  # one way a→b 20 ms, and back
        time.sleep(0.3)
        received, rtt = probe(a, b, 10)
        assert received == 10 and 38 <= rtt <= 80, (received, rtt)

        bed.set_loss(c, 50)
        received, _ = probe(b, c, 24)
        assert 1 <= received <= 18, received  # about a quarter (both ways) get through

        bed.cut(b, [c])
        received, _ = probe(b, c, 3)
        assert received == 0, received
        bed.heal(b)
        received, _ = probe(a, b, 5)
        assert received == 5, received
        namespaces = list(bed.namespaces)
    left = netbed.run("ip", "netns", "list")
    assert not any(ns in left.split() for ns in namespaces), left
    print("test network: reachable, delayed, lossy, cut and healed; removed afterwards")


if __name__ == "__main__":
    main()
