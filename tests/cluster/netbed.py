"""A test network of many hosts on one machine.

Each host is a network namespace with one interface (eth0) and its own IPv4 address on a test
subnet owned by the bed; every host's link ends on one bridge, which lives in a namespace of
its own (the hub), so nothing touches the machine's own network. Links may get delay and
jitter (vde_switch and wirefilter between two tap devices per host, since this kernel has no
netem), and hosts may get packet loss or be cut off from others (nftables in the host).

Everything the bed starts is recorded by process id and every namespace it makes by name, and
`close()` ends and removes exactly those, also after a failure or Ctrl+C (use the bed as a
context manager). Root only: `require_root()` says why and exits with the skip status when not.
"""

import ipaddress
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77  # CTest's SKIP_RETURN_CODE for the cluster tests


def require_root():
    if os.geteuid() != 0:
        print("cluster tests need root (network namespaces, bridges, nftables): skipped",
              file=sys.stderr)
        sys.exit(SKIP)
    missing = [tool for tool in ("ip", "nft", "vde_switch", "wirefilter")
               if shutil.which(tool) is None]
    if missing:
        print(f"cluster tests need {', '.join(missing)} (scripts/setup installs them): skipped",
              file=sys.stderr)
        sys.exit(SKIP)


def run(*args, check=True, **kwargs):
    """Runs a command, raising with its output when it fails."""
    result = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            **kwargs)
    if check and result.returncode != 0:
        raise RuntimeError(f"{' '.join(args)}: exit {result.returncode}: {result.stdout.strip()}")
    return result.stdout


class Host:
    """One host of the bed: its namespace, address and processes."""

    def __init__(self, bed, index, address):
        self.bed = bed
        self.index = index
        self.name = f"{bed.prefix}h{index}"
        self.address = address
        self.link_delay_ms = None

    def exec_args(self, *args):
        return ["ip", "netns", "exec", self.name, *args]

    def run(self, *args, check=True):
        return run(*self.exec_args(*args), check=check)

    def start(self, label, *args, env=None, cwd=None):
        """Starts a program in this host, its standard output and error into a log file."""
        return self.bed.start_process(label, self.exec_args(*args), env=env, cwd=cwd)


class Process:
    """A program the bed started, with its log."""

    def __init__(self, label, popen, log_path, err_path=None):
        self.label = label
        self.popen = popen
        self.log_path = log_path
        self.err_path = err_path

    @property
    def pid(self):
        return self.popen.pid

    def alive(self):
        return self.popen.poll() is None

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_for(self, text, timeout):
        """Waits until `text` is in the log; the log line holding it, or None after `timeout`."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for line in self.log().splitlines():
                if text in line:
                    return line
            if not self.alive():
                return None
            time.sleep(0.1)
        return None

    def send_signal(self, sig):
        if self.alive():
            try:
                os.killpg(self.popen.pid, sig)
            except ProcessLookupError:
                pass

    def stop(self, sig=signal.SIGTERM, timeout=5):
        if self.alive():
            try:
                os.killpg(self.popen.pid, sig)
            except ProcessLookupError:
                pass
            try:
                self.popen.wait(timeout)
            except subprocess.TimeoutExpired:
                os.killpg(self.popen.pid, signal.SIGKILL)
                self.popen.wait()


class NetBed:
    """A bridge of `hosts` namespaces on `subnet`; host i gets the subnet's address i + 1."""

    def __init__(self, hosts, subnet="10.213.0.0/16", prefix=None, log_dir=None):
        self.prefix = prefix or f"vb{os.getpid() % 100000}"
        self.network = ipaddress.ip_network(subnet)
        self.hub = f"{self.prefix}hub"
        self.namespaces = []
        self.processes = []
        self.work_dir = tempfile.mkdtemp(prefix=f"{self.prefix}-")
        self.log_dir = log_dir or self.work_dir
        os.makedirs(self.log_dir, exist_ok=True)
        self.hosts = []
        self._closed = False
        self._old_handlers = {}
        try:
            self._make_hub()
            for i in range(hosts):
                self.add_host()
        except BaseException:
            self.close()
            raise

    # Lifetime -------------------------------------------------------------------------------

    def __enter__(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            self._old_handlers[sig] = signal.signal(sig, self._on_signal)
        return self

    def __exit__(self, *exc):
        self.close()
        for sig, handler in self._old_handlers.items():
            signal.signal(sig, handler)
        return False

    def _on_signal(self, sig, _frame):
        self.close()
        sys.exit(128 + sig)

    def close(self):
        """Ends every process the bed started (by id) and removes its namespaces."""
        if self._closed:
            return
        self._closed = True
        # All at once, then one shared wait: hundreds of nodes each taking a moment to stop
        # would otherwise add up.
        for process in self.processes:
            process.send_signal(signal.SIGTERM)
        deadline = time.monotonic() + 5
        for process in reversed(self.processes):
            process.stop(signal.SIGTERM, timeout=max(0.1, deadline - time.monotonic()))
        for ns in reversed(self.namespaces):
            run("ip", "netns", "del", ns, check=False)
        shutil.rmtree(self.work_dir, ignore_errors=True)

    # Building -------------------------------------------------------------------------------

    def _netns(self, name):
        run("ip", "netns", "add", name)
        self.namespaces.append(name)
        run("ip", "-n", name, "link", "set", "lo", "up")

    def _make_hub(self):
        self._netns(self.hub)
        run("ip", "-n", self.hub, "link", "add", "br0", "type", "bridge")
        # Forward at once: a bridge that first learns topology would delay the first packets.
        run("ip", "-n", self.hub, "link", "set", "br0", "type", "bridge", "forward_delay", "0",
            "stp_state", "0")
        run("ip", "-n", self.hub, "link", "set", "br0", "up")

    def add_host(self):
        index = len(self.hosts)
        address = str(self.network.network_address + index + 1)
        host = Host(self, index, address)
        self._netns(host.name)
        peer = f"p{index}"
        run("ip", "link", "add", "eth0", "netns", host.name, "type", "veth", "peer", "name", peer,
            "netns", self.hub)
        run("ip", "-n", host.name, "addr", "add", f"{address}/{self.network.prefixlen}", "dev",
            "eth0")
        run("ip", "-n", host.name, "link", "set", "eth0", "up")
        run("ip", "-n", self.hub, "link", "set", peer, "master", "br0")
        run("ip", "-n", self.hub, "link", "set", peer, "up")
        self.hosts.append(host)
        return host

    def start_process(self, label, args, env=None, cwd=None, separate_stderr=False):
        """Starts a program, its standard output (and error) into {label}.log, or its standard
        error into {label}.err when `separate_stderr`."""
        log_path = os.path.join(self.log_dir, f"{label}.log")
        err_path = os.path.join(self.log_dir, f"{label}.err") if separate_stderr else None
        log = open(log_path, "w", encoding="utf-8")
        err = open(err_path, "w", encoding="utf-8") if err_path else subprocess.STDOUT
        popen = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log, stderr=err,
                                 env=env, cwd=cwd, start_new_session=True)
        log.close()
        if err_path:
            err.close()
        process = Process(label, popen, log_path, err_path)
        self.processes.append(process)
        return process

    # Faults ---------------------------------------------------------------------------------

    def set_delay(self, host, delay_ms, jitter_ms=0, loss_percent=0):
        """Delays both directions of `host`'s link by delay_ms ± jitter_ms, and drops
        loss_percent % of the frames each way: the link's bridge end moves to a bridge of its
        own with tap A, a hub-mode vde_switch serves tap A, and a wirefilter carries its frames
        to tap B on the main bridge. The frames reach wirefilter one packet each (a tap hands
        userspace no offloaded bursts), so its loss drops single packets; an nftables rule in
        the output chain would see a sender's whole segmentation-offload burst as one packet."""
        if host.link_delay_ms is not None:
            raise RuntimeError(f"{host.name} already has a delay")
        i = host.index
        peer, bridge, tap_a, tap_b = f"p{i}", f"lb{i}", f"ta{i}", f"tb{i}"
        sock = os.path.join(self.work_dir, f"vde{i}")
        hub = self.hub
        run("ip", "-n", hub, "link", "add", bridge, "type", "bridge")
        run("ip", "-n", hub, "link", "set", bridge, "type", "bridge", "forward_delay", "0",
            "stp_state", "0")
        for tap in (tap_a, tap_b):
            run("ip", "netns", "exec", hub, "ip", "tuntap", "add", "dev", tap, "mode", "tap")
        run("ip", "-n", hub, "link", "set", peer, "nomaster")
        run("ip", "-n", hub, "link", "set", peer, "master", bridge)
        run("ip", "-n", hub, "link", "set", tap_a, "master", bridge)
        run("ip", "-n", hub, "link", "set", tap_b, "master", "br0")
        for device in (bridge, tap_a, tap_b):
            run("ip", "-n", hub, "link", "set", device, "up")
        # Both programs read commands on standard input and end at its end: feed them nothing,
        # for ever.
        self.start_process(f"vde-switch-{i}", [
            "ip", "netns", "exec", hub, "sh", "-c",
            f"sleep infinity | exec vde_switch --hub --tap {tap_a} --sock {sock}"])
        deadline = time.monotonic() + 5
        while not os.path.exists(os.path.join(sock, "ctl")) and time.monotonic() < deadline:
            time.sleep(0.05)
        delay = f"{delay_ms}+{jitter_ms}" if jitter_ms else f"{delay_ms}"
        loss = f" -l {loss_percent}" if loss_percent else ""
        self.start_process(f"wirefilter-{i}", [
            "ip", "netns", "exec", hub, "sh", "-c",
            f"sleep infinity | exec wirefilter -v {sock}:tap://{tap_b} -d {delay}{loss}"])
        host.link_delay_ms = delay_ms

    def set_loss(self, host, percent):
        """Drops `percent` % of the packets `host` receives (nftables, random, to a hundredth of
        a percent). Only on receipt: in the output chain a sender's segmentation-offload burst
        is one packet, dropped whole; set_delay's loss drops single packets both ways."""
        self._table(host)
        host.run("nft", "add", "rule", "inet", "netbed", "input", "numgen", "random", "mod",
                 "10000", "<", str(round(percent * 100)), "drop")

    def cut(self, host, others):
        """Drops every packet between `host` and the addresses of `others`; returns the rule
        handles so heal() can lift the cut."""
        self._table(host)
        for other in others:
            host.run("nft", "add", "rule", "inet", "netbed", "input", "ip", "saddr",
                     other.address, "drop", "comment", "\"cut\"")
            host.run("nft", "add", "rule", "inet", "netbed", "output", "ip", "daddr",
                     other.address, "drop", "comment", "\"cut\"")

    def heal(self, host):
        """Lifts every cut of `host` (its loss rule stays)."""
        listing = host.run("nft", "-a", "list", "table", "inet", "netbed", check=False)
        chain = None
        for line in listing.splitlines():
            line = line.strip()
            if line.startswith("chain "):
                chain = line.split()[1]
            elif '"cut"' in line and "# handle" in line:
                handle = line.rsplit("# handle", 1)[1].strip()
                host.run("nft", "delete", "rule", "inet", "netbed", chain, "handle", handle)

    def _table(self, host):
        if getattr(host, "_has_table", False):
            return
        host.run("nft", "add", "table", "inet", "netbed")
        for chain in ("input", "output"):
            host.run("nft", "add", "chain", "inet", "netbed", chain,
                     f"{{ type filter hook {chain} priority 0; policy accept; }}")
        host._has_table = True
