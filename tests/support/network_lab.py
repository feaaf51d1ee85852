"""Network paths for end-to-end tests, made of network namespaces (as root) and removed at the end: a bridge
namespace holds the network (10.0.0.0/24); the service's host (10.0.0.1) sits on it directly, and each other
host reaches it through a software wire (Debian's vde_switch and wirefilter; this kernel has no netem) that
delays, jitters or loses its packets, both ways. nftables in a host's namespace cuts it off. Nothing leaves
the namespaces: no address outside them is configured, and the host's own namespace is untouched.

    with NetworkLab("/path/of/this/checkout") as lab:
        lab.add_host("a", "10.0.0.2", delay_ms=1)
        lab.add_host("b", "10.0.0.3", delay_ms=40, jitter_ms=10)
        lab.run_in("svc", [...])   # a command inside a namespace (a list, as for subprocess)
        lab.set_delay("b", 30)     # while it runs
        lab.blackout("b", True)

Names are unique per checkout (a hash of its path), so that checkouts testing at once do not meet; a lab
left over from an interrupted run of the same checkout is removed first.
"""

import hashlib
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

SERVICE_ADDRESS = "10.0.0.1"


def available():
    """Why the lab cannot be made here, or None."""
    if os.geteuid() != 0:
        return "network namespaces need root"
    for tool in ("ip", "vde_switch", "wirefilter", "nft"):
        if shutil.which(tool) is None:
            return f"{tool} is not installed (scripts/install-deps.sh --test installs it)"
    return None


def _run(*command, check=True):
    return subprocess.run(list(command), check=check, capture_output=True, text=True, timeout=30)


class NetworkLab:
    def __init__(self, checkout):
        self.tag = "tl" + hashlib.sha1(os.path.abspath(checkout).encode()).hexdigest()[:6]
        self.bridge = f"{self.tag}-br"
        self.folder = os.path.join(tempfile.gettempdir(), f"tessaline-{self.tag}")
        self.hosts = {}
        self.wires = {}

    def namespace(self, host):
        return f"{self.tag}-{host}"

    def __enter__(self):
        self.remove()
        os.makedirs(self.folder, exist_ok=True)
        _run("ip", "netns", "add", self.bridge)
        self._in(self.bridge, "ip", "link", "set", "lo", "up")
        self._in(self.bridge, "ip", "link", "add", "net", "type", "bridge")
        self._in(self.bridge, "ip", "link", "set", "net", "up")
        # The service's host, straight on the network.
        self._host_namespace("svc", SERVICE_ADDRESS, "net")
        return self

    def __exit__(self, *_):
        self.remove()

    def _in(self, namespace, *command, check=True):
        return _run("ip", "netns", "exec", namespace, *command, check=check)

    def _host_namespace(self, host, address, bridge):
        namespace = self.namespace(host)
        _run("ip", "netns", "add", namespace)
        self._in(namespace, "ip", "link", "set", "lo", "up")
        _run("ip", "-n", self.bridge, "link", "add", f"v-{host}", "type", "veth", "peer", "name", "eth0", "netns",
             namespace)
        _run("ip", "-n", self.bridge, "link", "set", f"v-{host}", "master", bridge, "up")
        self._in(namespace, "ip", "addr", "add", f"{address}/24", "dev", "eth0")
        self._in(namespace, "ip", "link", "set", "eth0", "up")
        self.hosts[host] = address

    def add_host(self, host, address, delay_ms=0.0, jitter_ms=0.0, reorder=False):
        """A host whose packets each way take `delay_ms` (± `jitter_ms`, uniform); with `reorder` they may
        overtake one another, as on a path of several routes."""
        # The host's link meets one tap on a small bridge of its own; the wire joins the other tap to the network.
        side = f"b-{host}"
        self._in(self.bridge, "ip", "link", "add", side, "type", "bridge")
        self._in(self.bridge, "ip", "link", "set", side, "up")
        self._host_namespace(host, address, side)
        near, far = f"ta-{host}", f"tb-{host}"
        for tap, bridge in ((near, side), (far, "net")):
            self._in(self.bridge, "ip", "tuntap", "add", tap, "mode", "tap")
            self._in(self.bridge, "ip", "link", "set", tap, "master", bridge, "up")
        switch = os.path.join(self.folder, f"{host}.switch")
        self._in(self.bridge, "vde_switch", "--daemon", "--hub", "--tap", near, "--sock", switch, "--pidfile",
                 os.path.join(self.folder, f"{host}.switch.pid"))
        for _ in range(50):
            if os.path.exists(os.path.join(switch, "ctl")):
                break
            time.sleep(0.1)
        management = os.path.join(self.folder, f"{host}.wire")
        command = ["ip", "netns", "exec", self.bridge, "wirefilter", "-v", f"{switch}:tap://{far}",
                   "-d", self._delay_text(delay_ms, jitter_ms), "-M", management]
        if reorder:
            command.append("-N")
        # wirefilter reads its console from stdin: the pipe stays open while it runs.
        wire = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                stderr=open(os.path.join(self.folder, f"{host}.wire.log"), "w"))
        self.wires[host] = (wire, management)
        for _ in range(50):
            if os.path.exists(management):
                break
            time.sleep(0.1)
        self.wait_for_path(host)

    @staticmethod
    def _delay_text(delay_ms, jitter_ms):
        return f"{delay_ms:g}+{jitter_ms:g}U" if jitter_ms > 0 else f"{delay_ms:g}"

    def wait_for_path(self, host, timeout=10.0):
        """Until the host reaches the service's host: a datagram sent there has its address resolved (the
        wire and the bridges pass frames both ways)."""
        namespace = self.namespace(host)
        send = [sys.executable, "-c", "import socket; socket.socket(socket.AF_INET, socket.SOCK_DGRAM)"
                f".sendto(b'hello', ('{SERVICE_ADDRESS}', 9))"]
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self._in(namespace, *send, check=False)
            time.sleep(0.3)
            neighbour = self._in(namespace, "ip", "neigh", "show", SERVICE_ADDRESS, check=False).stdout
            if "lladdr" in neighbour:
                return
        raise RuntimeError(f"host {host} does not reach {SERVICE_ADDRESS} through its wire")

    def _manage(self, host, line):
        _, management = self.wires[host]
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as console:
            console.settimeout(5)
            console.connect(management)
            console.recv(4096)  # the banner
            console.sendall((line + "\n").encode())
            time.sleep(0.05)

    def set_delay(self, host, delay_ms, jitter_ms=0.0):
        """The host's delay each way, from now on."""
        self._manage(host, "delay " + self._delay_text(delay_ms, jitter_ms))

    def blackout(self, host, on):
        """Every packet to and from the host dropped (on) or passed again (off)."""
        namespace = self.namespace(host)
        if on:
            rules = ("table inet blackout {\n"
                     " chain in { type filter hook input priority 0; policy drop; iifname \"lo\" accept; }\n"
                     " chain out { type filter hook output priority 0; policy drop; oifname \"lo\" accept; }\n"
                     "}\n")
            subprocess.run(["ip", "netns", "exec", namespace, "nft", "-f", "-"], input=rules, text=True, check=True,
                           capture_output=True, timeout=30)
        else:
            self._in(namespace, "nft", "delete", "table", "inet", "blackout", check=False)

    def command_in(self, host, command):
        """`command` (a list) run inside the host's namespace."""
        return ["ip", "netns", "exec", self.namespace(host), *command]

    def remove(self):
        for wire, _ in self.wires.values():
            if wire.poll() is None:
                wire.stdin.close()
                wire.terminate()
                try:
                    wire.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    wire.kill()
        self.wires = {}
        if os.path.isdir(self.folder):
            for name in os.listdir(self.folder):
                if name.endswith(".switch.pid"):
                    try:
                        with open(os.path.join(self.folder, name)) as source:
                            os.kill(int(source.read().strip()), 15)
                    except (OSError, ValueError):
                        pass
        listed = _run("ip", "netns", "list", check=False).stdout.split()
        for namespace in listed:
            if namespace.startswith(self.tag + "-"):
                # Whatever still runs inside is ended first, then the namespace (and its links) goes.
                pids = _run("ip", "netns", "pids", namespace, check=False).stdout.split()
                for pid in pids:
                    try:
                        os.kill(int(pid), 9)
                    except (OSError, ValueError):
                        pass
                _run("ip", "netns", "delete", namespace, check=False)
        shutil.rmtree(self.folder, ignore_errors=True)
        self.hosts = {}
