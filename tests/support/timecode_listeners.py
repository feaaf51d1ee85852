"""What the tests of the network and MIDI timecode outputs share, written without the program's code: the
label arithmetic, a listener for ArtTimeCode packets on loopback and a recorder of MIDI timecode on a JACK
port of its own. Only loopback is ever listened on; nothing is sent."""

import ctypes
import socket
import threading
import time

ARTNET_HEADER = b"Art-Net\x00" + bytes([0x00, 0x97, 0, 14, 0, 0])
FULL_FRAME_START = bytes([0xF0, 0x7F, 0x7F, 0x01, 0x01])


def frames_of(hours, minutes, seconds, frames, labels, drop):
    """Frames since midnight of a label (SMPTE drop-frame counting for drop)."""
    total_minutes = hours * 60 + minutes
    count = (total_minutes * 60 + seconds) * labels + frames
    if drop:
        count -= (2 if labels == 30 else 4) * (total_minutes - total_minutes // 10)
    return count


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


class ArtNetListener:
    """Every datagram that reaches 127.0.0.1 on an ephemeral port, stamped with the monotonic clock (ns)
    as it is read."""

    def __init__(self):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.bind(("127.0.0.1", 0))
        self.socket.settimeout(0.2)
        self.port = self.socket.getsockname()[1]
        self.received = []
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._listen, daemon=True)
        self.thread.start()

    def _listen(self):
        while not self.done.is_set():
            try:
                data = self.socket.recv(64)
            except socket.timeout:
                continue
            self.received.append((time.monotonic_ns(), data))

    def stop(self):
        """[(arrival ns, bytes)] of everything heard."""
        self.done.set()
        self.thread.join()
        self.socket.close()
        return list(self.received)


def artnet_fields(data, name):
    """(hours, minutes, seconds, frames, type) of an ArtTimeCode packet, whose bytes are checked."""
    assert len(data) == 19, f"{name}: {len(data)} bytes"
    assert data[:14] == ARTNET_HEADER, f"{name}: header {data[:14]!r}"
    frames, seconds, minutes, hours, kind = data[14:19]
    return hours, minutes, seconds, frames, kind


class MtcRecorder:
    """A JACK client with one MIDI input, "<name>:in", on `server`; each event is stamped with JACK's
    microsecond clock at its sample."""

    def __init__(self, server, name="mtc_recorder"):
        import jack
        self.client = jack.Client(name, servername=server, no_start_server=True)
        self.inport = self.client.midi_inports.register("in")
        self.port_name = self.inport.name
        self.events = []
        # (JACK µs) spans of periods this client missed (the server found it unfinished, an xrun of its
        # own on a busy machine): what was sent in them was never heard here.
        self.missed = []
        self._libjack = ctypes.CDLL("libjack.so.0")
        self._libjack.jack_frames_to_time.argtypes = [ctypes.c_void_p, ctypes.c_uint32]
        self._libjack.jack_frames_to_time.restype = ctypes.c_uint64
        self._libjack.jack_get_time.restype = ctypes.c_uint64
        handle = int(jack._ffi.cast("uintptr_t", self.client._ptr))

        # The binding names no frames-to-time call; the library's own gives JACK's microsecond time of a
        # frame from the server's estimate of the running cycle.
        last = [None]

        @self.client.set_process_callback
        def process(frames):
            base = self.client.last_frame_time
            if last[0] is not None and (base - last[0]) & 0xFFFFFFFF > frames:
                self.missed.append((self._libjack.jack_frames_to_time(handle, (last[0] + frames) & 0xFFFFFFFF),
                                    self._libjack.jack_frames_to_time(handle, base)))
            last[0] = base
            for offset, data in self.inport.incoming_midi_events():
                self.events.append((self._libjack.jack_frames_to_time(handle, (base + offset) & 0xFFFFFFFF),
                                    bytes(data)))

        self.client.activate()
        self.closed = False

    def jack_minus_monotonic_us(self):
        """JACK's microsecond clock minus the monotonic clock's, read together (the closest of a few reads)."""
        best = None
        for _ in range(20):
            before = time.monotonic_ns()
            jack_us = self._libjack.jack_get_time()
            after = time.monotonic_ns()
            if best is None or after - before < best[0]:
                best = (after - before, jack_us - (before + after) / 2e3)
        return best[1]

    def stop(self):
        """[(JACK µs, bytes)] of everything recorded."""
        if not self.closed:
            self.closed = True
            self.client.deactivate()
            self.client.close()
        return list(self.events)


def mtc_runs(timed, name, code, labels, drop):
    """The recorded messages as runs: (JACK µs of the full frame, the frame it names, [(µs, quarter-frame)])
    with each message's bytes and rate code checked. A full-frame message starts each run."""
    assert timed, f"{name}: nothing recorded"
    assert len(timed[0][1]) == 10, f"{name}: a full-frame message first, not {timed[0][1].hex()}"
    runs = []
    for at_us, data in timed:
        if len(data) == 10:
            assert data[:5] == FULL_FRAME_START and data[9] == 0xF7, f"{name}: {data.hex()}"
            assert data[5] >> 5 == code, f"{name}: full-frame rate code {data[5] >> 5}"
            runs.append((at_us, frames_of(data[5] & 0x1F, data[6], data[7], data[8], labels, drop), []))
        else:
            assert len(data) == 2 and data[0] == 0xF1, f"{name}: {data.hex()}"
            runs[-1][2].append((at_us, data))
    return runs


def mtc_group(quarters, group):
    """(hours, minutes, seconds, frames) and the rate code that the eight quarter-frames of `group` spell."""
    nib = [quarters[group * 8 + i][1][1] & 0x0F for i in range(8)]
    return (nib[6] | (nib[7] & 1) << 4, nib[4] | nib[5] << 4, nib[2] | nib[3] << 4, nib[0] | nib[1] << 4), nib[7] >> 1
