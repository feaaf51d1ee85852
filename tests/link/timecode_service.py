#!/usr/bin/env python3
"""A QUIC timecode service for tests, written against aioquic so that the viewer is proven against a
QUIC implementation it does not share code with.

  timecode_service.py pki DIR       writes a throw-away test CA and server certificates into DIR
  timecode_service.py serve ...     serves viewers; prints "ready PORT" once listening

While serving it reads commands from standard input, one per line:
  close CODE REASON      closes every connection with an application error
  malformed              sends an undecodable envelope and an envelope with an undecodable payload
  unknown                sends an unknown kind, an empty datagram and an 8-byte probe reply
  timecode H M S F FPS   sends one timecode envelope with these values
  delay MS               delays every probe reply by MS milliseconds from now on
  rate N                 publishes N envelopes per second from now on (0 stops)
  count                  records how many envelopes have been published
  reset                  forgets every connection and answers it with a stateless reset
  gap N M                from now on, sends no envelope during the last N seconds of every M seconds,
                         counted from this command (0 0 = off)
  jump S                 the published timeline jumps by S seconds (may be negative) from now on
  fps on|off             timecode payloads carry their frame rate (the default) or leave it out
  restart                closes every connection with an application close (code 0, "restart") and
                         keeps serving new ones
and records what it receives as JSON lines in the --record file.
"""

import argparse
import asyncio
import datetime
import ipaddress
import json
import os
import random
import struct
import sys
import tempfile
import time

import msgpack
from aioquic.asyncio.protocol import QuicConnectionProtocol
from aioquic.asyncio.server import QuicServer
from aioquic.quic.configuration import QuicConfiguration
from aioquic.quic.events import ConnectionTerminated, DatagramFrameReceived, HandshakeCompleted

VIEWER_ALPN = "tessaline-quic-viewer/1.0"
TICK_US = 8
TICK_MASK = 0xFFFFFF


# ---- certificates ---------------------------------------------------------------------------------

def make_pki(directory):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    now = datetime.datetime.now(datetime.timezone.utc)
    start, end = now - datetime.timedelta(days=1), now + datetime.timedelta(days=30)

    def name(text):
        return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, text)])

    def authority(common_name):
        key = ec.generate_private_key(ec.SECP256R1())
        cert = (x509.CertificateBuilder().subject_name(name(common_name)).issuer_name(name(common_name))
                .public_key(key.public_key()).serial_number(x509.random_serial_number())
                .not_valid_before(start).not_valid_after(end)
                .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
                .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=False,
                                             data_encipherment=False, key_agreement=False, key_cert_sign=True,
                                             crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
                .sign(key, hashes.SHA256()))
        return key, cert

    def leaf(ca_key, ca_cert, dns_names, addresses):
        key = ec.generate_private_key(ec.SECP256R1())
        alt = [x509.DNSName(n) for n in dns_names] + [x509.IPAddress(ipaddress.ip_address(a)) for a in addresses]
        cert = (x509.CertificateBuilder().subject_name(name(dns_names[0])).issuer_name(ca_cert.subject)
                .public_key(key.public_key()).serial_number(x509.random_serial_number())
                .not_valid_before(start).not_valid_after(end)
                .add_extension(x509.SubjectAlternativeName(alt), critical=False)
                .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
                .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
                .sign(ca_key, hashes.SHA256()))
        return key, cert

    def pem_key(key):
        return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                 serialization.NoEncryption())

    def pem_cert(cert):
        return cert.public_bytes(serialization.Encoding.PEM)

    ca_key, ca_cert = authority("Tessaline test CA")
    stranger_key, stranger_cert = authority("Untrusted test CA")
    files = {"ca.pem": pem_cert(ca_cert)}
    for label, (key, cert) in {
        # 10.0.0.1: the service inside the network namespaces the network path tests make.
        "good": leaf(ca_key, ca_cert, ["localhost"], ["127.0.0.1", "127.0.0.2", "::1", "10.0.0.1"]),
        "wrong-name": leaf(ca_key, ca_cert, ["wrong-name.invalid"], []),
        "untrusted": leaf(stranger_key, stranger_cert, ["localhost"], ["127.0.0.1", "::1"]),
    }.items():
        files[f"{label}.pem"] = pem_cert(cert)
        files[f"{label}.key"] = pem_key(key)

    # Written into a fresh folder and moved into place, so a reader never sees half a set.
    parent = os.path.dirname(os.path.abspath(directory))
    os.makedirs(parent, exist_ok=True)
    staging = tempfile.mkdtemp(dir=parent)
    for file_name, content in files.items():
        with open(os.path.join(staging, file_name), "wb") as out:
            out.write(content)
    if os.path.isdir(directory):
        old = tempfile.mkdtemp(dir=parent)
        os.rename(directory, os.path.join(old, "pki"))
    os.rename(staging, directory)


# ---- datagrams ------------------------------------------------------------------------------------

def envelope(type_text, data, form):
    fields = {"Type": type_text, "Hash": "test", "Total": 1, "Order": 0, "Data": data}
    if form == "array":
        return b"\x01" + msgpack.packb([fields["Type"], fields["Hash"], fields["Total"], fields["Order"],
                                        fields["Data"]], use_bin_type=True)
    return b"\x01" + msgpack.packb(fields, use_bin_type=True)


def timecode_envelope(hour, minute, second, frame, fps, form):
    if form == "array":
        payload = msgpack.packb([hour, minute, second, frame, 0] + ([float(fps)] if fps is not None else []))
    else:
        fields = {"hour": hour, "minute": minute, "second": second, "frame": frame, "ts23": 0}
        if fps is not None:
            fields["fps"] = float(fps)
        payload = msgpack.packb(fields)
    return envelope("timecode", payload, form)


# ---- the impaired path ----------------------------------------------------------------------------

class ImpairedTransport:
    """Drops and delays outgoing UDP packets, standing in for a lossy network path."""

    def __init__(self, transport, loss, delay_s):
        self._transport, self._loss, self._delay = transport, loss, delay_s

    def sendto(self, data, addr=None):
        if self._loss and random.random() < self._loss:
            return
        if self._delay:
            asyncio.get_event_loop().call_later(self._delay, self._transport.sendto, data, addr)
        else:
            self._transport.sendto(data, addr)

    def __getattr__(self, attribute):
        return getattr(self._transport, attribute)


class ImpairedServer(QuicServer):
    def __init__(self, *, loss, delay_s, service=None, **kwargs):
        super().__init__(**kwargs)
        self._loss, self._delay = loss, delay_s
        self.service = service

    def connection_made(self, transport):
        super().connection_made(ImpairedTransport(transport, self._loss, self._delay))

    def datagram_received(self, data, addr):
        if self.service is not None and self.service.args.record_sizes:
            self.service.log(event="packet", length=len(data))
        if self.service is not None and addr in self.service.reset_addresses:
            return  # a forgotten connection: nothing more from us but the resets already sent
        if self._loss and random.random() < self._loss:
            return
        if self._delay:
            asyncio.get_event_loop().call_later(self._delay, super().datagram_received, data, addr)
        else:
            super().datagram_received(data, addr)


# ---- the service ----------------------------------------------------------------------------------

def labels_per_second(fps):
    return int(round(fps))


def real_frame_rate(fps):
    """A whole rate slowed by 1000/1001 (29.97, 23.976, 59.94, 47.952) runs at exactly that."""
    whole = round(fps)
    slowed = whole * 1000.0 / 1001.0
    return slowed if abs(fps - slowed) < 0.005 else float(whole)


def dropped_per_minute(args):
    """Labels skipped at each minute not divisible by ten: 2 at 29.97 and 4 at 59.94 with --drop-frame."""
    return (2 if labels_per_second(args.fps) == 30 else 4) if args.drop_frame else 0


def frames_since_midnight(hour, minute, second, frame, labels, drop):
    minutes = hour * 60 + minute
    return (minutes * 60 + second) * labels + frame - drop * (minutes - minutes // 10)


def label_of(count, labels, drop):
    """(hour, minute, second, frame) of the `count`th frame since midnight, skipping `drop` labels at the
    start of each minute not divisible by ten."""
    if drop:
        per_ten_minutes = 600 * labels - 9 * drop
        per_minute = 60 * labels - drop
        tens, rest = divmod(count, per_ten_minutes)
        count += 9 * drop * tens + (drop * ((rest - drop) // per_minute) if rest >= drop else 0)
    frame = count % labels
    seconds = count // labels
    return (seconds // 3600) % 24, (seconds // 60) % 60, seconds % 60, frame


def start_label(text):
    parts = [int(part) for part in text.replace(";", ":").split(":")]
    if len(parts) != 4:
        raise argparse.ArgumentTypeError(f"a label is HH:MM:SS:FF, not {text!r}")
    return tuple(parts)


class Service:
    def __init__(self, args):
        self.args = args
        self.protocols = set()
        self.reply_delay = args.reply_delay_ms / 1000.0
        self.rate = args.rate
        self.started = time.monotonic()
        self.record = open(args.record, "a", buffering=1) if args.record else None
        self.connections = 0
        self.published = 0
        self.reset_addresses = set()
        self.jump_s = 0.0
        self.gap = None  # (silent seconds, period seconds, origin) while envelopes pause periodically
        self.announce_fps = True

    def log(self, **event):
        if self.record:
            event["t"] = time.monotonic()
            self.record.write(json.dumps(event) + "\n")

    def current_timecode(self):
        # The service's own clock, from --start (10:00:00:00 unless told) at start; labels are plain counts,
        # or drop-frame ones with --drop-frame.
        elapsed = time.monotonic() - self.started + self.jump_s
        labels = labels_per_second(self.args.fps)
        drop = dropped_per_minute(self.args)
        start = frames_since_midnight(*self.args.start, labels, drop)
        return label_of(int(elapsed * real_frame_rate(self.args.fps)) + start, labels, drop)

    def send_all(self, data):
        for protocol in list(self.protocols):
            protocol.send(data)

    def in_gap(self):
        if self.gap is None:
            return False
        silent, period, origin = self.gap
        return (time.monotonic() - origin) % period >= period - silent

    def publish_envelope(self, data):
        """A published envelope, unless a gap holds it back (then it is not counted either). With
        --jitter-ms each one leaves up to that much later, as over a busy network."""
        if not self.in_gap():
            if self.args.jitter_ms > 0:
                asyncio.get_event_loop().call_later(random.uniform(0.0, self.args.jitter_ms) / 1000.0,
                                                    self.send_all, data)
            else:
                self.send_all(data)
            self.published += 1

    def timecode(self):
        hour, minute, second, frame = self.current_timecode()
        return timecode_envelope(hour, minute, second, frame, self.args.fps if self.announce_fps else None,
                                 self.args.form)

    async def publish_each_frame(self):
        """As a timecode source does: each frame's label as that frame begins (after a jump, on the frames
        of the jumped timeline)."""
        rate = real_frame_rate(self.args.fps)
        frame = -1
        while True:
            elapsed = time.monotonic() - self.started + self.jump_s
            frame = max(frame + 1, int(elapsed * rate) + 1)
            await asyncio.sleep(max(0.0, self.started - self.jump_s + frame / rate - time.monotonic()))
            self.publish_envelope(self.timecode())

    async def publish(self):
        if self.args.each_frame:
            await self.publish_each_frame()
            return
        next_tick = time.monotonic()
        while True:
            if self.rate <= 0:
                await asyncio.sleep(0.05)
                next_tick = time.monotonic()
                continue
            # High rates go out in batches every 5 ms; the event loop cannot tick faster.
            interval = max(1.0 / self.rate, 0.005)
            for _ in range(max(1, round(self.rate * interval))):
                self.publish_envelope(self.timecode())
            next_tick += interval
            await asyncio.sleep(max(0.0, next_tick - time.monotonic()))

    def command(self, line):
        words = line.split()
        if not words:
            return
        verb = words[0]
        if verb in ("close", "restart"):
            code = int(words[1]) if verb == "close" and len(words) > 1 else 0
            reason = "restart" if verb == "restart" else " ".join(words[2:]) if len(words) > 2 else ""
            for protocol in list(self.protocols):
                protocol._quic.close(error_code=code, reason_phrase=reason)
                protocol.transmit()
        elif verb == "gap":
            silent, period = float(words[1]), float(words[2])
            self.gap = (silent, period, time.monotonic()) if period > 0 and silent > 0 else None
        elif verb == "fps":
            self.announce_fps = words[1] != "off"
        elif verb == "jump":
            self.jump_s += float(words[1])
        elif verb == "malformed":
            self.send_all(b"\x01\xc1")  # 0xc1 is never used in MessagePack
            bad_payload = msgpack.packb({"hour": 300, "minute": 0, "second": 0, "frame": 0})
            self.send_all(envelope("timecode", bad_payload, "map"))
        elif verb == "unknown":
            self.send_all(b"\x07unknown kind")
            self.send_all(b"")
            self.send_all(b"\x00" + bytes(7))
            self.send_all(envelope("Timecode", msgpack.packb({"hour": 1, "minute": 2, "second": 3, "frame": 4}),
                                   "map"))
        elif verb == "timecode":
            hour, minute, second, frame = (int(w) for w in words[1:5])
            self.send_all(timecode_envelope(hour, minute, second, frame, float(words[5]), self.args.form))
        elif verb == "delay":
            self.reply_delay = int(words[1]) / 1000.0
        elif verb == "rate":
            self.rate = float(words[1])
        elif verb == "count":
            self.log(event="published", count=self.published)
        elif verb == "reset":
            for protocol in list(self.protocols):
                self.protocols.discard(protocol)
                protocol.silenced = True
                quic = protocol._quic
                addr = quic._network_paths[0].addr
                self.reset_addresses.add(addr)
                # A stateless reset (RFC 9000, 10.3): a short-header look, random bytes, then the token of
                # a connection ID the viewer may be using.
                for cid in quic._host_cids:
                    packet = bytes([0x40 | random.randrange(64)]) + os.urandom(24) + cid.stateless_reset_token
                    protocol._transport.sendto(packet, addr)
        print(f"done {verb}", flush=True)


def make_protocol_class(service):
    class ViewerProtocol(QuicConnectionProtocol):
        silenced = False

        def transmit(self):
            if not self.silenced:
                super().transmit()

        def send(self, data):
            try:
                self._quic.send_datagram_frame(data)
                self.transmit()
            except Exception as error:  # a connection that is closing takes nothing more
                service.log(event="send_failed", error=str(error))

        def quic_event_received(self, event):
            if isinstance(event, HandshakeCompleted):
                service.protocols.add(self)
                service.connections += 1
                service.log(event="connected", alpn=event.alpn_protocol)
            elif isinstance(event, DatagramFrameReceived):
                self.on_datagram(event.data)
            elif isinstance(event, ConnectionTerminated):
                service.protocols.discard(self)
                service.log(event="terminated", error_code=event.error_code, frame_type=event.frame_type,
                            reason=event.reason_phrase)

        def on_datagram(self, data):
            if len(data) < 9 or data[0] != 0x00:
                service.log(event="other", length=len(data))
                return
            sent_ticks, min_rtt_ticks = struct.unpack_from("<II", data, 1)
            service.log(event="probe", sent_ticks=sent_ticks, min_rtt_ticks=min_rtt_ticks)
            # The reply echoes the stamp and adds a value of our own plus trailing bytes the viewer skips.
            reply = b"\x00" + struct.pack("<II", sent_ticks, 0xABCDEF) + b"trailing"
            if service.reply_delay > 0:
                asyncio.get_event_loop().call_later(service.reply_delay, self.send, reply)
            else:
                self.send(reply)

    return ViewerProtocol


async def serve(args):
    service = Service(args)
    alpn_protocols = None if args.alpn == "none" else [args.alpn]
    configuration = QuicConfiguration(is_client=False, alpn_protocols=alpn_protocols, max_datagram_frame_size=65536,
                                      idle_timeout=args.idle_timeout)
    configuration.load_cert_chain(os.path.join(args.pki, f"{args.cert}.pem"), os.path.join(args.pki, f"{args.cert}.key"))
    loop = asyncio.get_event_loop()
    transport, _ = await loop.create_datagram_endpoint(
        lambda: ImpairedServer(configuration=configuration, create_protocol=make_protocol_class(service),
                               loss=args.loss, delay_s=args.path_delay_ms / 1000.0, service=service),
        local_addr=(args.host, args.port))
    port = transport.get_extra_info("sockname")[1]
    # The instant (monotonic clock, shared by every process here) from which the service counts its first
    # label (10:00:00:00 unless told).
    service.log(event="clock", started=service.started, fps=args.fps, start=list(args.start),
                drop_frame=args.drop_frame)
    print(f"ready {port}", flush=True)
    publisher = asyncio.ensure_future(service.publish())

    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:  # the test has gone: stop with it
            break
        service.command(line.decode())
    publisher.cancel()
    transport.close()


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="action", required=True)
    pki = sub.add_parser("pki")
    pki.add_argument("directory")
    run = sub.add_parser("serve")
    run.add_argument("--pki", required=True)
    run.add_argument("--host", default="127.0.0.1")
    run.add_argument("--port", type=int, default=0)
    run.add_argument("--cert", choices=["good", "wrong-name", "untrusted"], default="good")
    run.add_argument("--alpn", default=VIEWER_ALPN, help='"none" offers no ALPN at all')
    run.add_argument("--rate", type=float, default=0.0, help="envelopes per second")
    run.add_argument("--fps", type=float, default=25, help="29.97 and the like run at 30000/1001 with 30 labels")
    run.add_argument("--start", type=start_label, default=(10, 0, 0, 0), help="the first label, HH:MM:SS:FF")
    run.add_argument("--drop-frame", action="store_true", help="counts 29.97 and 59.94 labels drop-frame")
    run.add_argument("--each-frame", action="store_true", help="publish each frame as it begins (not --rate)")
    run.add_argument("--form", choices=["map", "array"], default="map")
    run.add_argument("--reply-delay-ms", type=int, default=0)
    run.add_argument("--loss", type=float, default=0.0, help="probability of dropping a UDP packet, each way")
    run.add_argument("--path-delay-ms", type=int, default=0, help="added to every UDP packet, each way")
    run.add_argument("--jitter-ms", type=float, default=0.0, help="each envelope leaves up to this much late")
    run.add_argument("--idle-timeout", type=float, default=60.0)
    run.add_argument("--record")
    run.add_argument("--record-sizes", action="store_true", help="records the size of every UDP packet received")
    args = parser.parse_args()
    if args.action == "pki":
        make_pki(args.directory)
    else:
        asyncio.run(serve(args))


if __name__ == "__main__":
    main()
