"""Throughput over a link of 20 ms delay and 1 % loss each way: one shard file fetched through
the shard exchange, and the same file copied with scp between the same two hosts (an sshd of
the test's own in the holder's host). Prints both figures; asserts only that both copies are
intact."""

import os
import shutil
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree

import cluster as bed_cluster  # noqa: E402
import netbed  # noqa: E402

FILE_SIZE = 8 * 1024 * 1024
SSH_PORT = 2222


def start_sshd(bed, host):
    """An sshd in `host` that lets the test's key in as the current user; the files scp needs
    (its key and a known-hosts file holding the host key)."""
    home = os.path.join(bed.work_dir, "ssh")
    os.makedirs(home)
    for key in ("host_key", "user_key"):
        netbed.run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(home, key))
    shutil.copy(os.path.join(home, "user_key.pub"), os.path.join(home, "authorized_keys"))
    with open(os.path.join(home, "host_key.pub")) as f:
        host_key = f.read()
    with open(os.path.join(home, "known_hosts"), "w") as f:
        f.write(f"[{host.address}]:{SSH_PORT} {host_key}")
    config = os.path.join(home, "sshd_config")
    with open(config, "w") as f:
        f.write(f"ListenAddress {host.address}:{SSH_PORT}\n"
                f"HostKey {home}/host_key\nAuthorizedKeysFile {home}/authorized_keys\n"
                "PidFile none\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
                "PermitRootLogin prohibit-password\n"
                "Subsystem sftp /usr/lib/openssh/sftp-server\n")
    os.makedirs("/run/sshd", exist_ok=True)  # its privilege-separation directory, as root
    sshd = bed_cluster.Program(host, host.start("sshd", "/usr/sbin/sshd", "-D", "-e", "-f", config))
    if not sshd.wait_for("Server listening on", 10):
        raise RuntimeError(f"sshd did not start:\n{sshd.process.log()}")
    return home


def main():
    netbed.require_root()
    missing = [p for p in ("/usr/sbin/sshd", "scp", "ssh-keygen")
               if shutil.which(p) is None]
    if missing:
        print(f"the scp comparison needs {', '.join(missing)} (scripts/setup --tests installs "
              "them): skipped", file=sys.stderr)
        sys.exit(netbed.SKIP)
    with bed_cluster.scenario_bed("throughput", 3, "10.224.0.0/24") as bed:
        c = bed_cluster.Cluster(bed, bed_cluster.bin_dir_argument(), shards=1, refresh=3,
                                file_size=FILE_SIZE)
        server_host, holder_host, fetcher_host = bed.hosts
        c.start_server(server_host)
        holder = c.start_shard_node(holder_host)
        assert holder.wait_for("[DISCOVERY] ✓ Announced shard 0", 60), holder.process.log()
        bed.set_delay(fetcher_host, 20, loss_percent=1)

        fetcher = c.start_shard_node(fetcher_host, with_file=False)
        assert c.wait(lambda: fetcher.seen("[TORRENT] ✓ Metadata of shard-0.gguf"), 60,
                      interval=0.05), fetcher.process.log()
        began = time.monotonic()
        assert c.wait(lambda: fetcher.saved is not None, 180, interval=0.05), \
            fetcher.process.log()[-3000:]
        exchange_seconds = fetcher.saved - began
        assert fetcher.file_bytes() == holder.file_bytes()

        home = start_sshd(bed, holder_host)
        copy = os.path.join(bed.work_dir, "scp-copy")
        began = time.monotonic()
        fetcher_host.run("scp", "-q", "-B", "-P", str(SSH_PORT), "-i", f"{home}/user_key",
                         "-o", f"UserKnownHostsFile={home}/known_hosts",
                         "-o", "StrictHostKeyChecking=yes",
                         f"root@{holder_host.address}:{holder.file_path}", copy)
        scp_seconds = time.monotonic() - began
        with open(copy, "rb") as f:
            assert f.read() == holder.file_bytes()
    mib = FILE_SIZE / (1024 * 1024)
    print(f"over 20 ms / 1 % each way, {mib:.0f} MiB: shard exchange {exchange_seconds:.2f} s "
          f"({mib / exchange_seconds:.2f} MiB/s, metadata to saved file); scp {scp_seconds:.2f} s "
          f"({mib / scp_seconds:.2f} MiB/s, with its ssh handshake); exchange/scp "
          f"{scp_seconds / exchange_seconds:.2f}")


if __name__ == "__main__":
    main()
