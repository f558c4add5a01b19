"""Twelve hosts: a bootstrap node, a monitor, a dialer and nine shard nodes of a model of four
shards, two of them started without their shard file. Every shard node reads every other's
announcement, the two fetch their files, the monitor shows every node and the complete
pipeline at the hosts' own addresses, and a prompt sent without a target reaches the entry
node and is answered."""

import sys

sys.dont_write_bytecode = True  # nothing written into the source tree

import cluster as bed_cluster  # noqa: E402
import netbed  # noqa: E402

SHARDS = [0, 1, 2, 3, 0, 1, 2, 3, 0]
WITHOUT_FILE = {5, 7}  # indexes into SHARDS: a node of shard 1 and one of shard 3


def main():
    netbed.require_root()
    with bed_cluster.scenario_bed("discovery", 3 + len(SHARDS), "10.221.0.0/24") as bed:
        c = bed_cluster.Cluster(bed, bed_cluster.bin_dir_argument(), shards=4, refresh=3,
                                file_size=512 * 1024)
        server_host, monitor_host, dialer_host = bed.hosts[:3]
        c.start_server(server_host)
        c.start_monitor(monitor_host)
        for i, shard in enumerate(SHARDS):
            c.start_shard_node(bed.hosts[3 + i], shard=shard, with_file=i not in WITHOUT_FILE)

        assert c.wait(c.every_announcement_found, 90), c.missing_report()
        for i in WITHOUT_FILE:
            node = c.nodes[i]
            assert c.wait(lambda: node.saved is not None, 30), f"{node.host.name} fetched nothing"
            assert node.file_bytes() == bed_cluster.shard_bytes(node.cluster, node.shard,
                                                                 c.file_size), node.host.name
        assert c.wait(lambda: all(n.complete for n in c.nodes), 30), [
            n.host.name for n in c.nodes if not n.complete]

        peers = {n.peer: n for n in c.nodes}

        def monitor_shows_everything():
            state = c.monitor_state()
            view = state["clusters"].get(bed_cluster.DEFAULT_CLUSTER)
            return (view is not None and view["is_complete"]
                    and view["total_replicas"] == len(SHARDS) and set(peers) <= set(state["nodes"]))
        assert c.wait(monitor_shows_everything, 40), c.monitor_state()["clusters"]
        state = c.monitor_state()
        for shard in state["clusters"][bed_cluster.DEFAULT_CLUSTER]["shards"]:
            expected = sorted(bed_cluster.quic_address(peers[p].host) for p in shard["peers"])
            assert sorted(shard["addresses"]) == expected, shard

        status, answer, err = c.prompt(dialer_host, "What is the capital of France?", timeout=30)
        entries = {f"Paris, says {n.host.name}" for n in c.nodes if n.shard == 0}
        assert status == 0 and answer.strip() in entries, (status, answer, err[-2000:])
    print(f"{len(SHARDS)} shard nodes found each other; the monitor shows the pipeline; "
          f"the entry node answered: {answer.strip()}")


if __name__ == "__main__":
    main()
