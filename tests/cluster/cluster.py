"""Our programs as a cluster on the test network (netbed.py).

A cluster is a bootstrap `server`, optionally a `monitor`, and shard nodes of one or more
clusters: each cluster's model is cut into `shards` shards, every shard node serves one of them
from a shards directory of its own, and a node started without its shard file fetches it from the
nodes that hold it. A `dialer` sends a prompt, which the nodes answer with the stand-in llama-cli
of tests/fixtures. Every program runs in a host of its own and listens on the same UDP port
there, so every address is known before the program starts.

The scenario tests use `Cluster` directly; run as a program (scripts/cluster) this module builds
a cluster, waits until every shard node has found every announcement of its cluster, sends a
prompt, and prints a table of what it measured, which it also writes to a file.
"""

import json
import os
import random
import re
import signal
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netbed  # noqa: E402

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FIXTURES_DIR = os.path.join(SOURCE_DIR, "tests", "fixtures")
DEFAULT_BIN_DIR = os.path.join(SOURCE_DIR, "build", "bin")
PORT = 4001        # every program's UDP port, in its own host
WEB_PORT = 8080    # the monitor's web port, in its host
MODEL_FILE = "models_cache/stand-in.gguf"  # relative to a shard node's working directory
DEFAULT_CLUSTER = "llama-cluster"  # the cluster a dialer without --to-peer asks

PROCESSED = re.compile(r"\[DISCOVERY\] Processed shard (\d+) from (\S+) \(layers")
PIPELINE = re.compile(r"\[DISCOVERY\] Pipeline '.*': .* complete: (true|false),")

FETCH_JSON = "import sys, urllib.request; print(urllib.request.urlopen(sys.argv[1], timeout=5).read().decode())"


def scenario_bed(name, hosts, subnet):
    """The NetBed of one scenario: namespaces named after the scenario and this process, and
    the logs kept in $VARNEL_CLUSTER_LOGS/{name} when that is set (else removed with the bed)."""
    logs = os.environ.get("VARNEL_CLUSTER_LOGS")
    return netbed.NetBed(hosts, subnet=subnet, prefix=f"v{name[:2]}{os.getpid() % 10000}",
                         log_dir=os.path.join(logs, name) if logs else None)


def bin_dir_argument():
    """The programs' directory: the scenario's first argument, else build/bin."""
    return sys.argv[1] if len(sys.argv) > 1 else DEFAULT_BIN_DIR


def quic_address(host):
    return f"/ip4/{host.address}/udp/{PORT}/quic-v1"


def shard_bytes(cluster, shard, size):
    """The contents of a cluster's shard file: the same bytes for every node that holds it."""
    return random.Random(f"{cluster}/{shard}").randbytes(size)


class LogFollower:
    """Reads the lines a process adds to its log, a whole line at a time."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.partial = b""

    def new_lines(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except FileNotFoundError:
            return []
        self.offset += len(data)
        data = self.partial + data
        *lines, self.partial = data.split(b"\n")
        return [line.decode("utf-8", errors="replace") for line in lines]


class Usage:
    """Processor time and resident memory of a process, from /proc."""

    TICKS = os.sysconf("SC_CLK_TCK")

    @staticmethod
    def cpu_seconds(pid):
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / Usage.TICKS  # utime + stime
        except (FileNotFoundError, ProcessLookupError):
            return None

    @staticmethod
    def rss_mib(pid):
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1]) / 1024
        except (FileNotFoundError, ProcessLookupError):
            pass
        return None


class Program:
    """A program of ours running in a host: its process, its log and what the log said."""

    def __init__(self, host, process):
        self.host = host
        self.process = process
        self.started = time.monotonic()
        self.peer = None
        self._follower = LogFollower(process.log_path)
        self.lines = []

    def poll(self):
        """Reads what the log gained; returns the new lines."""
        lines = self._follower.new_lines()
        for line in lines:
            if self.peer is None and line.startswith("Local peer id: "):
                self.peer = line.split(": ", 1)[1].strip()
            self.on_line(line)
        self.lines.extend(lines)
        return lines

    def on_line(self, line):
        pass

    def seen(self, text):
        return any(text in line for line in self.lines)

    def count(self, text):
        return sum(text in line for line in self.lines)

    def wait_for(self, text, timeout):
        """Polls the log until a line holds `text`; that line, or None after `timeout`."""
        deadline = time.monotonic() + timeout
        checked = 0
        while True:
            self.poll()
            for line in self.lines[checked:]:
                if text in line:
                    return line
            checked = len(self.lines)
            if time.monotonic() >= deadline or not self.process.alive():
                return None
            time.sleep(0.1)

    def alive(self):
        return self.process.alive()

    def stop(self, sig=signal.SIGTERM):
        self.process.stop(sig)


class ShardNode(Program):
    """A shard node, and what its log says it found."""

    def __init__(self, host, process, cluster, shard, directory):
        super().__init__(host, process)
        self.cluster = cluster
        self.shard = shard
        self.directory = directory
        self.found = set()          # (shard, peer) of every announcement it read
        self.complete = False       # its registry's last status line said complete: true
        self.announced = 0          # "[DISCOVERY] ✓ Announced" lines
        self.announce_failures = 0  # "[DISCOVERY] ✗ Announcement … incomplete" lines
        self.saved = None           # when the log said its downloaded file was saved

    def on_line(self, line):
        if match := PROCESSED.search(line):
            self.found.add((int(match.group(1)), match.group(2)))
        elif match := PIPELINE.search(line):
            self.complete = match.group(1) == "true"
        elif "[DISCOVERY] ✓ Announced shard" in line:
            self.announced += 1
        elif "[DISCOVERY] ✗ Announcement of shard" in line:
            self.announce_failures += 1
        elif "[TORRENT] ✓✓✓ File saved successfully" in line and self.saved is None:
            self.saved = time.monotonic()

    @property
    def file_path(self):
        return os.path.join(self.directory, f"shard-{self.shard}.gguf")

    def file_bytes(self):
        try:
            with open(self.file_path, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None


class Cluster:
    """Starts our programs in the hosts of a NetBed and follows their logs."""

    def __init__(self, bed, bin_dir=DEFAULT_BIN_DIR, shards=4, layers=32, refresh=5,
                 file_size=64 * 1024):
        self.bed = bed
        self.bin_dir = bin_dir
        self.shards = shards
        self.layers = layers
        self.refresh = refresh
        self.file_size = file_size
        self.server = None
        self.monitor = None
        self.nodes = []

    def binary(self, name):
        return os.path.join(self.bin_dir, name)

    # Starting -------------------------------------------------------------------------------

    def start_server(self, host, timeout=30):
        process = host.start("server", self.binary("server"), "--listen-addr", host.address,
                             "--port", str(PORT))
        self.server = Program(host, process)
        if not self.server.wait_for("[SERVER] Listening on", timeout):
            raise RuntimeError(f"the bootstrap node did not start:\n{process.log()}")
        return self.server

    def start_monitor(self, host, timeout=30):
        process = host.start("monitor", self.binary("monitor"), "--listen-addr", "0.0.0.0",
                             "--port", str(PORT), "--web-port", str(WEB_PORT))
        self.monitor = Program(host, process)
        if not self.monitor.wait_for("Web interface:", timeout):
            raise RuntimeError(f"the monitor did not start:\n{process.log()}")
        return self.monitor

    def bootstrap_list(self):
        """The bootstrap node, and the monitor when there is one (so that it hears of every
        node and keeps their announcements)."""
        hosts = [p.host for p in (self.server, self.monitor) if p is not None]
        return ",".join(quic_address(h) for h in hosts)

    def start_shard_node(self, host, cluster=DEFAULT_CLUSTER, shard=0, with_file=True,
                         bootstrap=None, answer=None):
        """Starts a shard node of `cluster` serving `shard`, its file in its shards directory
        unless `with_file` is false. Its stand-in llama-cli answers `answer` (by default a text
        naming the host)."""
        home = os.path.join(self.bed.work_dir, host.name)
        directory = os.path.join(home, "shards")
        os.makedirs(directory, exist_ok=True)
        os.makedirs(os.path.join(home, os.path.dirname(MODEL_FILE)), exist_ok=True)
        with open(os.path.join(home, MODEL_FILE), "wb") as f:
            f.write(b"GGUF stand-in model")
        if with_file:
            with open(os.path.join(directory, f"shard-{shard}.gguf"), "wb") as f:
                f.write(shard_bytes(cluster, shard, self.file_size))
        env = dict(os.environ, LLAMA_CPP_CLI=os.path.join(FIXTURES_DIR, "llama-cli"),
                   LLAMA_STUB_MODE="answer",
                   LLAMA_STUB_ANSWER=answer or f"Paris, says {host.name}")
        process = host.start(
            f"shard-{host.name}", self.binary("shard_listener"),
            "--bootstrap", bootstrap or self.bootstrap_list(), "--cluster", cluster,
            "--shard-id", str(shard), "--total-shards", str(self.shards),
            "--total-layers", str(self.layers), "--port", str(PORT),
            "--refresh-interval", str(self.refresh), "--shards-dir", directory,
            env=env, cwd=home)
        node = ShardNode(host, process, cluster, shard, directory)
        self.nodes.append(node)
        return node

    def prompt(self, host, text, timeout=60, extra=()):
        """Runs the dialer in `host` with one prompt; its exit status, its standard output
        (the answer) and its standard error."""
        label = f"dialer-{host.name}-{len(self.bed.processes)}"
        process = self.bed.start_process(
            label, host.exec_args(self.binary("dialer"), "--bootstrap", self.bootstrap_list(),
                                  "--prompt", text, "--model-path", MODEL_FILE,
                                  "--prompt-timeout-seconds", str(timeout), *extra),
            separate_stderr=True)
        try:
            status = process.popen.wait(timeout + 60)
        except Exception:
            process.stop()
            raise
        with open(process.log_path, encoding="utf-8", errors="replace") as f:
            out = f.read()
        with open(process.err_path, encoding="utf-8", errors="replace") as f:
            err = f.read()
        return status, out, err

    # Following ------------------------------------------------------------------------------

    def poll(self):
        for program in [self.server, self.monitor, *self.nodes]:
            if program is not None:
                program.poll()

    def wait(self, condition, timeout, interval=0.5):
        """Polls every log until `condition()` holds; whether it did within `timeout`."""
        deadline = time.monotonic() + timeout
        while True:
            self.poll()
            if condition():
                return True
            if time.monotonic() >= deadline:
                return False
            time.sleep(interval)

    def members(self, cluster):
        return [n for n in self.nodes if n.cluster == cluster and n.peer is not None]

    def announcements(self, cluster):
        return {(n.shard, n.peer) for n in self.members(cluster)}

    def missing(self, node):
        """The announcements of node's cluster (other than its own) it has not read yet."""
        return self.announcements(node.cluster) - node.found - {(node.shard, node.peer)}

    def every_announcement_found(self, nodes=None):
        nodes = self.nodes if nodes is None else nodes
        return all(n.peer is not None for n in self.nodes) and not any(
            self.missing(n) for n in nodes)

    def has_every_shard(self, node):
        return {s for s, _ in node.found} | {node.shard} >= set(range(self.shards))

    def monitor_state(self):
        out = self.monitor.host.run(sys.executable, "-c", FETCH_JSON,
                                    f"http://127.0.0.1:{WEB_PORT}/api/state")
        return json.loads(out)

    def missing_report(self):
        lines = []
        for n in self.nodes:
            if missing := self.missing(n):
                lines.append(f"{n.host.name} (shard {n.shard}) lacks {sorted(missing)}")
        return "\n".join(lines)


# The program: build a cluster, measure, print ------------------------------------------------


def parse_args(argv):
    import argparse

    parser = argparse.ArgumentParser(
        prog="scripts/cluster",
        description="Starts a cluster of our programs on many hosts of one machine (network "
        "namespaces on one bridge, each with its own address): a bootstrap server, a monitor, "
        "shard nodes of one or more clusters and a dialer. It waits until every shard node has "
        "found every announcement of its cluster, sends one prompt through the dialer, prints a "
        "table of what it measured and writes it to a file, then tears everything down (also "
        "after a failure or Ctrl+C). Needs root.")
    parser.add_argument("--nodes", type=int, default=12,
                        help="shard nodes in all (default 12), each in a host of its own")
    parser.add_argument("--clusters", type=int, default=1,
                        help="clusters the shard nodes are spread over, round robin; the first "
                        "is llama-cluster, which the dialer asks (default 1)")
    parser.add_argument("--shards", type=int, default=4,
                        help="shards of each cluster's model; a cluster's nodes serve them in "
                        "turn (default 4)")
    parser.add_argument("--without-files", type=int, default=0, metavar="N",
                        help="nodes per cluster that start without their shard file and fetch "
                        "it from the others (default 0; at most a cluster's nodes minus its "
                        "shards, so every shard has a holder)")
    parser.add_argument("--file-kib", type=int, default=64,
                        help="size of every shard file in KiB (default 64)")
    parser.add_argument("--refresh", type=int, default=10,
                        help="the shard nodes' --refresh-interval in seconds (default 10)")
    parser.add_argument("--delay", type=int, default=0, metavar="MS",
                        help="delay of every shard node's link, each way, in ms (default 0; a "
                        "packet between two shard nodes crosses two links)")
    parser.add_argument("--jitter", type=int, default=0, metavar="MS",
                        help="jitter added to --delay, in ms (default 0)")
    parser.add_argument("--loss", type=float, default=0, metavar="PERCENT",
                        help="packets lost on every shard node's link, in percent (default 0): "
                        "each way with --delay or --jitter, else on receipt")
    parser.add_argument("--cut", type=float, default=0, metavar="FRACTION",
                        help="fraction of the shard nodes cut off the bootstrap node (default 0)")
    parser.add_argument("--cut-at", type=float, default=10, metavar="SECONDS",
                        help="when the cut begins, after the last node started (default 10)")
    parser.add_argument("--cut-for", type=float, default=30, metavar="SECONDS",
                        help="how long the cut lasts (default 30)")
    parser.add_argument("--start-rate", type=float, default=20, metavar="PER_SECOND",
                        help="shard nodes started per second (default 20)")
    parser.add_argument("--timeout", type=float, default=300, metavar="SECONDS",
                        help="how long to wait for every node to find every announcement "
                        "(default 300)")
    parser.add_argument("--prompt", default="What is the capital of France?",
                        help="the dialer's prompt, sent to llama-cluster's entry node (\"\" "
                        "sends none)")
    parser.add_argument("--report", default="cluster-report.txt", metavar="FILE",
                        help="where the table is written (default cluster-report.txt)")
    parser.add_argument("--log-dir", metavar="DIR",
                        help="keep every program's log in DIR (default: a temporary directory, "
                        "removed at the end)")
    parser.add_argument("--hold", action="store_true",
                        help="after the table, keep the cluster running until Ctrl+C")
    parser.add_argument("--bin-dir", default=DEFAULT_BIN_DIR,
                        help="where the programs are (default build/bin)")
    parser.add_argument("--subnet", default="10.220.0.0/16",
                        help="the test subnet, host i at its address i + 1 (default "
                        "10.220.0.0/16)")
    args = parser.parse_args(argv)
    per_cluster = args.nodes // max(args.clusters, 1)
    if args.clusters < 1 or args.shards < 1 or per_cluster < args.shards:
        parser.error("every cluster needs at least --shards nodes (--nodes >= --clusters x "
                     "--shards)")
    if args.without_files < 0 or args.without_files > per_cluster - args.shards:
        parser.error("--without-files must leave a holder of every shard in every cluster")
    if not 0 <= args.cut < 1:
        parser.error("--cut is a fraction below 1")
    return args


def cluster_names(count):
    return [DEFAULT_CLUSTER] + [f"cluster-{i}" for i in range(2, count + 1)]


def measure(args, publish):
    """Builds the cluster, measures, hands the report's lines to `publish`, then (with --hold)
    waits for Ctrl+C, and tears down."""
    netbed.require_root()
    hosts = 3 + args.nodes  # server, monitor, dialer, shard nodes
    names = cluster_names(args.clusters)
    with netbed.NetBed(hosts, subnet=args.subnet, prefix=f"vc{os.getpid() % 100000}",
                       log_dir=args.log_dir) as bed:
        cluster = Cluster(bed, args.bin_dir, shards=args.shards, refresh=args.refresh,
                          file_size=args.file_kib * 1024)
        server_host, monitor_host, dialer_host = bed.hosts[:3]
        node_hosts = bed.hosts[3:]
        for host in node_hosts:
            if args.delay or args.jitter:
                bed.set_delay(host, args.delay, args.jitter, args.loss)
            elif args.loss:
                bed.set_loss(host, args.loss)
        cluster.start_server(server_host)
        cluster.start_monitor(monitor_host)
        print(f"starting {args.nodes} shard nodes in {args.clusters} cluster(s) of "
              f"{args.shards} shards; logs in {bed.log_dir}", flush=True)
        per_cluster_index = {name: 0 for name in names}
        per_cluster_count = {name: 0 for name in names}
        for i in range(args.nodes):
            per_cluster_count[names[i % args.clusters]] += 1
        first_start = time.monotonic()
        for i, host in enumerate(node_hosts):
            name = names[i % args.clusters]
            j = per_cluster_index[name]
            per_cluster_index[name] += 1
            with_file = j < per_cluster_count[name] - args.without_files
            cluster.start_shard_node(host, name, j % args.shards, with_file)
            time.sleep(1 / args.start_rate)
        last_start = time.monotonic()

        cut_hosts = node_hosts[:round(args.cut * args.nodes)]
        cut_state = "none" if not cut_hosts else "pending"
        all_shards_at = {}
        all_found_at = {}
        deadline = last_start + args.timeout
        while time.monotonic() < deadline:
            now = time.monotonic()
            if cut_state == "pending" and now >= last_start + args.cut_at:
                for host in cut_hosts:
                    bed.cut(host, [server_host])
                cut_state = "cut"
                cut_began = now
                print(f"cut {len(cut_hosts)} nodes off the bootstrap node", flush=True)
            if cut_state == "cut" and now >= cut_began + args.cut_for:
                for host in cut_hosts:
                    bed.heal(host)
                cut_state = "healed"
                healed_at = now
                print("healed the cut", flush=True)
            cluster.poll()
            for n in cluster.nodes:
                if n not in all_shards_at and n.peer and cluster.has_every_shard(n):
                    all_shards_at[n] = now
                if n not in all_found_at and n.peer and not cluster.missing(n):
                    all_found_at[n] = now
            if len(all_found_at) == len(cluster.nodes) and cut_state in ("none", "healed"):
                break
            time.sleep(1)

        answer = None
        if args.prompt:
            started = time.monotonic()
            status, out, err = cluster.prompt(dialer_host, args.prompt)
            answer = (status, out.strip(), err.strip().splitlines()[-1:] or [""],
                      time.monotonic() - started)

        cluster.poll()
        elapsed = {n: time.monotonic() - n.started for n in cluster.nodes}
        rss = [Usage.rss_mib(n.process.pid) for n in cluster.nodes]
        cpu = [Usage.cpu_seconds(n.process.pid) for n in cluster.nodes]
        server_rss = Usage.rss_mib(cluster.server.process.pid)
        server_cpu = Usage.cpu_seconds(cluster.server.process.pid)
        server_elapsed = time.monotonic() - cluster.server.started
        try:
            state = cluster.monitor_state()
        except (RuntimeError, ValueError):
            state = None

        lines = report_lines(args, cluster, names, first_start, last_start, all_shards_at, all_found_at, answer, elapsed, rss, cpu,
                             (server_rss, server_cpu, server_elapsed), state,
                             healed_at if cut_state == "healed" else None)
        publish(lines)
        if args.hold:
            print(f"holding the cluster; the monitor: ip netns exec {monitor_host.name} curl "
                  f"http://127.0.0.1:{WEB_PORT}/api/state  (Ctrl+C ends)", flush=True)
            signal.pause()


def stats(values):
    values = [v for v in values if v is not None]
    if not values:
        return "n/a"
    return f"mean {sum(values) / len(values):.1f}, max {max(values):.1f}"


def report_lines(args, cluster, names, first_start, last_start, all_shards_at, all_found_at,
                 answer, elapsed, rss, cpu, server_usage, state, healed_at):
    nodes = cluster.nodes
    rows = []

    def row(what, figure):
        rows.append((what, figure))

    def after(times):
        if len(times) < len(nodes):
            return f"not reached: {len(nodes) - len(times)} of {len(nodes)} nodes short"
        last = max(times.values())
        text = f"{last - last_start:.1f} s after the last node started ({last - first_start:.1f} s after the first)"
        if healed_at is not None and last >= healed_at:
            text += f", {last - healed_at:.1f} s after the cut healed"
        elif healed_at is not None:
            text += ", before the cut healed"
        return text

    row("shard nodes, clusters, shards per model",
        f"{len(nodes)}, {len(names)}, {args.shards} ({len(nodes) // len(names)} nodes per cluster)")
    row("links", f"delay {args.delay} ms + jitter {args.jitter} ms, loss {args.loss} %, "
        f"cut {args.cut:.2f} of the nodes" + (f" for {args.cut_for:.0f} s" if args.cut else ""))
    row("refresh interval", f"{args.refresh} s")
    row("time to start every shard node", f"{last_start - first_start:.1f} s")
    row("every node found every shard of its cluster", after(all_shards_at))
    row("every node found every announcement of its cluster", after(all_found_at))
    expected = sum(len(cluster.announcements(n.cluster)) - 1 for n in nodes)
    found = expected - sum(len(cluster.missing(n)) for n in nodes)
    row("announcement lookups that found it (end)",
        f"{found}/{expected} ({100 * found / max(expected, 1):.1f} %)")
    published = sum(n.announced for n in nodes)
    failed = sum(n.announce_failures for n in nodes)
    row("announcements published / incomplete (retried)", f"{published} / {failed}")
    fetched = [n for n in nodes if n.saved is not None]
    if args.without_files:
        intact = sum(n.file_bytes() == shard_bytes(n.cluster, n.shard, cluster.file_size)
                     for n in fetched)
        row("shard files fetched, intact", f"{len(fetched)}, {intact}")
    if answer is not None:
        status, out, err, seconds = answer
        row("prompt to llama-cluster's entry node",
            f"answered in {seconds:.1f} s: {out!r}" if status == 0
            else f"failed (exit {status}): {err[0]}")
    row("memory per shard node (RSS, MiB)", stats(rss))
    row("CPU per shard node (% of one core)",
        stats([c / elapsed[n] * 100 if c is not None else None for n, c in zip(nodes, cpu)]))
    server = cluster.server
    opened = server.count("[SERVER] ✓ Connection established")
    closed = server.count("[SERVER] ✗ Connection closed")
    server_rss, server_cpu, server_elapsed = server_usage
    row("bootstrap node: connections open (opened, closed)", f"{opened - closed} ({opened}, {closed})")
    row("bootstrap node: RSS MiB, CPU % of one core",
        f"{server_rss or 0:.1f}, {100 * (server_cpu or 0) / server_elapsed:.1f}")
    if state is not None:
        complete = sum(1 for c in state.get("clusters", {}).values() if c.get("is_complete"))
        row("monitor: nodes known, complete pipelines",
            f"{len(state.get('nodes', {}))}, {complete}/{len(names)}")
    width = max(len(what) for what, _ in rows)
    lines = [f"cluster run of {time.strftime('%Y-%m-%d %H:%M:%S UTC', time.gmtime())}"]
    lines += [f"{what:<{width}}  {figure}" for what, figure in rows]
    return lines


def main(argv):
    args = parse_args(argv)

    def publish(lines):
        text = "\n".join(lines) + "\n"
        print(text, end="")
        with open(args.report, "w", encoding="utf-8") as f:
            f.write(text)
        print(f"(written to {args.report})", flush=True)

    measure(args, publish)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
