"""A third of the shard nodes lose the bootstrap node for 30 s. During the cut two nodes join
and announce: one on the cut side, which reaches the cluster through a cut node only, and one on
the other side. After the cut heals, every node has read every announcement, those made during
the cut included, and the node that joined during the cut reaches the bootstrap node."""

import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree

import cluster as bed_cluster  # noqa: E402
import netbed  # noqa: E402

SHARDS = [0, 1, 2] * 3
CUT_SECONDS = 30


def main():
    netbed.require_root()
    with bed_cluster.scenario_bed("partition", 1 + len(SHARDS) + 2, "10.223.0.0/24") as bed:
        c = bed_cluster.Cluster(bed, bed_cluster.bin_dir_argument(), shards=3, refresh=3)
        server_host = bed.hosts[0]
        node_hosts = bed.hosts[1:1 + len(SHARDS)]
        cut_side_newcomer_host, other_side_newcomer_host = bed.hosts[-2:]
        c.start_server(server_host)
        for host, shard in zip(node_hosts, SHARDS):
            c.start_shard_node(host, shard=shard)
        assert c.wait(c.every_announcement_found, 60), c.missing_report()

        cut_hosts = node_hosts[-len(SHARDS) // 3:] + [cut_side_newcomer_host]
        for host in cut_hosts:
            bed.cut(host, [server_host])
        cut_at = time.monotonic()
        # The newcomer on the cut side knows the bootstrap node and one cut node.
        via = bed_cluster.quic_address(cut_hosts[0])
        cut_side = c.start_shard_node(
            cut_side_newcomer_host, shard=0,
            bootstrap=f"{bed_cluster.quic_address(server_host)},{via}")
        other_side = c.start_shard_node(other_side_newcomer_host, shard=1)
        for newcomer in (cut_side, other_side):
            line = newcomer.wait_for("[DISCOVERY] ✓ Announced shard", CUT_SECONDS - 5)
            assert line, newcomer.process.log()[-3000:]
        assert cut_side.seen(f"Bootstrap node {bed_cluster.quic_address(server_host)} unreachable")
        assert not cut_side.seen(
            f"Connected to bootstrap node {bed_cluster.quic_address(server_host)}")
        assert time.monotonic() < cut_at + CUT_SECONDS, "the newcomers announced too late"

        time.sleep(max(0.0, cut_at + CUT_SECONDS - time.monotonic()))
        for host in cut_hosts:
            bed.heal(host)
        healed_at = time.monotonic()
        assert c.wait(c.every_announcement_found, 60), c.missing_report()
        found_after = time.monotonic() - healed_at
        assert cut_side.wait_for(
            f"Connected to bootstrap node {bed_cluster.quic_address(server_host)}", 45), \
            cut_side.process.log()[-3000:]
    print(f"{len(c.nodes)} nodes read every announcement {found_after:.1f} s after the cut "
          f"healed, the two made during the cut included")


if __name__ == "__main__":
    main()
