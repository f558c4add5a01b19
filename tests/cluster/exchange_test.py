"""A shard node without its shard downloads it from the three nodes that hold it, over a link of
20 ms delay and 1 % loss each way; one of the three is killed in the middle of the transfer.
The file arrives intact, the node announces the shard, and it seeds it: once the two other
holders are gone, a new node fetches the file from it alone."""

import os
import signal
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree

import cluster as bed_cluster  # noqa: E402
import netbed  # noqa: E402

# 64 pieces of 1 MiB: over the lossy link the download takes seconds, so the kill half a
# second after the metadata lands in the middle of it.
FILE_SIZE = 64 * 1024 * 1024
PIECES = FILE_SIZE // (1024 * 1024)


def main():
    netbed.require_root()
    with bed_cluster.scenario_bed("exchange", 6, "10.222.0.0/24") as bed:
        c = bed_cluster.Cluster(bed, bed_cluster.bin_dir_argument(),
                                shards=1, refresh=3, file_size=FILE_SIZE)
        server_host, a, b, d, downloader_host, late_host = bed.hosts
        c.start_server(server_host)
        holders = [c.start_shard_node(h) for h in (a, b, d)]
        for holder in holders:
            assert holder.wait_for("[DISCOVERY] ✓ Announced shard 0", 60), holder.process.log()
        bed.set_delay(downloader_host, 20, loss_percent=1)
        node = c.start_shard_node(downloader_host, with_file=False)
        assert node.wait_for("[TORRENT] ✓ Metadata of shard-0.gguf", 60), node.process.log()
        # Mid-transfer: the first piece has come from one of the holders.
        victim = holders[1]
        assert node.wait_for("[TORRENT]   Assembly", 0) is None
        time.sleep(0.5)
        assert node.saved is None and not os.path.exists(node.file_path), "done before the kill"
        victim.stop(signal.SIGKILL)
        assert c.wait(lambda: node.saved is not None, 120), node.process.log()[-3000:]
        assert node.file_bytes() == bed_cluster.shard_bytes(node.cluster, 0, FILE_SIZE)
        saved_line = len(node.lines)
        # The killed holder may still be among the closest peers of the keys: the announcement's
        # lookups stop waiting for it after one request's time limit (10 s) and store at the
        # others.
        assert c.wait(lambda: any("[DISCOVERY] ✓ Announced shard 0" in line
                                  for line in node.lines[saved_line:]), 30), \
            node.lines[-20:] + node.process.log()[-3000:].splitlines()

        for holder in holders:
            holder.stop(signal.SIGKILL)
        late = c.start_shard_node(late_host, with_file=False)
        assert c.wait(lambda: late.saved is not None, 90), late.process.log()[-3000:]
        assert late.file_bytes() == node.file_bytes()
        fetched = [line for line in late.lines if "[TORRENT] ✓ Fetched shard-0.gguf" in line]
        assert fetched and f"from 1 seeder: {node.peer} {PIECES} pieces" in fetched[-1], \
            (node.peer, fetched)
    print("fetched intact from three holders, one killed mid-transfer; announced; seeded to a "
          "new node")


if __name__ == "__main__":
    main()
