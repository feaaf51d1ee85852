#!/usr/bin/env python3
"""Two sites on one session over real network paths: the QUIC timecode service (29.97 fps, each frame as it
begins) in a network namespace of its own, and two copies of the program without a window, each in its own
namespace behind a software wire: site A on a 2 ms round trip, site B on 80 ms. Both play on one stereo null
sink of the test audio server, A on its first channel and B on its second, as two sites' LTC would go into one
recorder; the sink's monitor is recorded, each channel's LTC decoded, and each frame's first edge set against
the service's own timeline (and the sites' edges against one another, in one recording).

  as arrived   --no-compensate-network-delay: B plays about half the round-trip difference (39 ms) later
  taken out    --compensate-network-delay: the same label's edges at both sites agree within 1 ms (median
               and p99; the p99 judged to 1.5 ms on a busy machine), and each site's within 1 ms of the service's send times (judged to 1.5 ms: the
               recorder's bias, taken from another recording, varies by up to half a millisecond)

Then site B alone, with a hold-over of 5 s and reconnection on:
  link         the log's link line gives B's round trip as its wire was set (80 ms, within 2 ms), and the
               status line the bound of the agreement with other sites (±40 ms)
  blackout     B's network cut off for 45 s (longer than QUIC's 30 s idle timeout): the status says "link
               lost" within a few seconds, and the LTC is back within about a second of the network's return

Then a site on a path of 20 ± 10 ms each way, recorded from before its start (29.97 fps):
  start        from 5 s after the first frame every edge within 3 ms of where the edges settle (the
               median of the last 10 s of 20); the seconds before are printed
Then a site on 5 ms each way that steps to 30 ms and back, the delay taken out (29.97 fps):
  route        no cut and no break in the LTC through both steps, and the edges within 2 ms of where they
               stood before (0.3 to 1.3 ms seen: what the same wire wanders without a step)
Then a site on a path of 40 ± 30 ms each way whose datagrams overtake one another, at 25 fps:
  jitter       no break in the LTC (every frame the next label, one frame later), and from 6 s after the
               start the edges within 5 ms of their median (p1 and p99; 0.4 to 3.5 ms seen)

The recorder places a sink's samples early by part of its block (10 to 11 ms with parec's 20 ms latency):
that bias is each sink's as-arrived median less the one-way delay its wire was set to, and the taken-out
edges are set against the send times with it removed.

A plot of both sites' edges, as arrived and taken out, goes to the artifacts folder (network-delay.png).
Exit status 77 (skipped) when the test audio server is not running or network namespaces cannot be made
(not root, a tool missing).
"""

import datetime
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import end_to_end_test as e2e  # noqa: E402
import locked_ltc_test as timing  # noqa: E402
import network_lab  # noqa: E402

SITES = {"A": {"address": "10.0.0.2", "delay_ms": 1.0}, "B": {"address": "10.0.0.3", "delay_ms": 40.0}}
# A jittery path: 20 ms ± 10 ms each way, in any order.
STEADY = {"address": "10.0.0.5", "delay_ms": 20.0, "jitter_ms": 10.0}
# A route that changes while the site plays: 5 ms each way, then 30 ms, then 5 ms again.
ROUTE = {"address": "10.0.0.6", "delay_ms": 5.0, "changed_ms": 30.0}
# A path whose datagrams overtake one another: 40 ms ± 30 ms each way, in any order.
JITTERY = {"address": "10.0.0.4", "delay_ms": 40.0, "jitter_ms": 30.0}
# The live code whose service host this tree reaches: "10" + ".0.0.1".
LIVE_CODE = "10"


def start_service(lab, args, record_path, fps=timing.FPS):
    command = lab.command_in("svc", [args.python, args.service, "serve", "--pki", args.pki, "--host",
                                     network_lab.SERVICE_ADDRESS, "--port", str(args.port), "--fps", str(fps),
                                     "--each-frame", "--record", record_path])
    service = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    ready = service.stdout.readline()
    e2e.check(ready.startswith("ready"), f"the service did not start in its namespace: {ready!r}")
    import json
    with open(record_path) as source:
        started = next(json.loads(line) for line in source if '"clock"' in line)["started"]
    return service, started


def start_site(lab, args, work, site, device_text, flag, log_path, channel=1):
    home = os.path.join(work, f"home-{site}")
    runtime = os.path.join(home, "runtime")
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_RUNTIME_DIR=runtime)
    log = open(log_path, "w")
    command = lab.command_in(site.lower(), [args.app, "--headless", "--device", device_text, "--channels", str(channel),
                                            "--live-code", LIVE_CODE, flag])
    return subprocess.Popen(command, env=env, stdout=log, stderr=subprocess.STDOUT)


def record_sites(args, sink, site_channels, seconds, work, name, labels=timing.LABELS):
    """One sink's monitor for `seconds` after the recorder's 2.5 s pickup, each site on a channel of its own
    (0 the first): {site: [(instant, label)]}. One recording for all sites, so that their edges are set against
    one another without the recorder's own bias, which differs from one recording to the next."""
    recording = e2e.Recording(sink[0], sink[1], sink[2])
    time.sleep(2.5 + seconds)
    path = os.path.join(work, f"{name}.raw")
    start = recording.stop(path)
    e2e.check(start is not None, f"parec recorded nothing for {name}")
    return {site: decoded_frames(args, recording, start, path, sink[1], 2.5, labels, channel)
            for site, channel in site_channels.items()}


def errors_ms(frames, started, labels=timing.LABELS, rate=timing.REAL_RATE):
    first_label = 10 * 3600 * labels
    return {index: (instant - (started + (index - first_label) / rate)) * 1000.0 for instant, index in frames}


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p * len(ordered)))]


def run_case(lab, args, work, started, sinks, flag, name):
    logs = {site: os.path.join(args.artifacts, f"network-{name}-{site}.log") for site in SITES}
    # Both sites play on one stereo sink, A on its first channel and B on its second.
    channels = {site: n for n, site in enumerate(SITES)}
    programs = [start_site(lab, args, work, site, sinks["A"][3], flag, logs[site], channels[site] + 1)
                for site in SITES]
    try:
        # A few seconds to connect, learn the timeline and settle its steering.
        time.sleep(6.0)
        frames = record_sites(args, sinks["A"][:3], channels, 10.0, work, name)
    finally:
        e2e.stop_processes(programs)
    errors = {site: errors_ms(frames[site], started) for site in SITES}
    for site in SITES:
        e2e.check(len(errors[site]) > 250, f"{name}: site {site} decoded only {len(errors[site])} frames "
                                           f"(see {logs[site]})")
    common = sorted(set(errors["A"]) & set(errors["B"]))
    differences = [errors["B"][i] - errors["A"][i] for i in common]
    figures = {site: (statistics.median(errors[site].values()),
                      percentile([abs(e) for e in errors[site].values()], 0.99)) for site in SITES}
    print(f"{name}: {len(common)} labels at both sites; B minus A: median {statistics.median(differences):+.2f} ms, "
          f"|B - A| p99 {percentile([abs(d) for d in differences], 0.99):.2f} ms; against the service's send "
          + ", ".join(f"{site} median {m:+.2f} ms |error| p99 {p:.2f} ms" for site, (m, p) in figures.items())
          + "; each site's edges p1 to p99 " + ", ".join(
              f"{site} {percentile(list(errors[site].values()), 0.99) - percentile(list(errors[site].values()), 0.01):.2f} ms"
              for site in SITES))
    return errors, differences, figures


def log_lines(path):
    """[(epoch seconds, text)] of a program's log."""
    lines = []
    with open(path) as source:
        for line in source:
            match = re.match(r"\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})\] (.*)", line)
            if match:
                stamp = datetime.datetime.strptime(match.group(1), "%Y-%m-%d %H:%M:%S.%f").timestamp()
                lines.append((stamp, match.group(2)))
    return lines


def decoded_frames(args, recording, start, path, channels, skip_s=0.0, labels=timing.LABELS, channel=0):
    """[(instant, label)] of one channel's decoded frames from `skip_s` into a stopped recording."""
    instant_of = timing.sample_clock(recording.stamps, start)
    output = subprocess.run([args.ltc_scan, path, str(channels), str(labels)], check=True, capture_output=True,
                            text=True, timeout=120).stdout
    skip = int(skip_s * e2e.RATE)
    return [(instant_of(int(w[2])), int(w[3])) for w in (line.split() for line in output.splitlines())
            if w[0] == "frame" and w[1] == str(channel) and int(w[2]) >= skip]


def stop_and_decode(args, recording, programs, work, name, channels, skip_s=0.0):
    """Stops the recording, then the programs: the first channel's decoded frames from `skip_s` on."""
    path = os.path.join(work, f"{name}.raw")
    start = recording.stop(path)
    e2e.stop_processes(programs)
    e2e.check(start is not None, f"parec recorded nothing for the {name}")
    return decoded_frames(args, recording, start, path, channels, skip_s)


def blackout_case(lab, args, work, sink, blackout_s=45.0):
    """Site B with hold-over and reconnection; its network cut off for `blackout_s`. Returns how long the
    status took to say the link is lost, and how long after the network's return the LTC was back."""
    log_path = os.path.join(args.artifacts, "network-blackout-B.log")
    home = os.path.join(work, "home-blackout")
    os.makedirs(os.path.join(home, "runtime"), mode=0o700, exist_ok=True)
    env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_RUNTIME_DIR=os.path.join(home, "runtime"))
    program = subprocess.Popen(lab.command_in("b", [args.app, "--headless", "--device", sink[3], "--channels", "1",
                                                    "--live-code", LIVE_CODE, "--compensate-network-delay",
                                                    "--hold-over", "5", "--auto-reconnect"]),
                               env=env, stdout=open(log_path, "w"), stderr=subprocess.STDOUT)
    try:
        time.sleep(5.0)
        recording = e2e.Recording(sink[0], sink[1], sink[2])
        time.sleep(4.0)
        cut_wall, cut = time.time(), time.monotonic()
        lab.blackout("b", True)
        time.sleep(blackout_s)
        back = time.monotonic()
        lab.blackout("b", False)
        time.sleep(6.0)
        path = os.path.join(work, "blackout.raw")
        start = recording.stop(path)
    finally:
        e2e.stop_processes([program])
    e2e.check(start is not None, "parec recorded nothing for the blackout")
    instants = [t for t, _ in decoded_frames(args, recording, start, path, sink[1])]
    lines = log_lines(log_path)
    figures = [re.search(r"round trip ([\d.]+) ms", text) for at, text in lines if at < cut_wall and "link " in text]
    figures = [float(m.group(1)) for m in figures if m]
    bounds = [text for at, text in lines if at < cut_wall and "output: Locked" in text]
    lost = [at - cut_wall for at, text in lines if at >= cut_wall and "output:" in text and "link lost" in text]
    after = [t for t in instants if t > back]
    held = [t for t in instants if cut < t < back]
    print(f"link: the log's round trip {figures[-1] if figures else None} ms (the wire: "
          f"{2 * SITES['B']['delay_ms']:g} ms); the status before the cut: {bounds[-1] if bounds else None!r}")
    print(f"blackout {blackout_s:g} s: held {held[-1] - cut if held else 0:.1f} s, the status said link lost after "
          f"{lost[0] if lost else float('nan'):.1f} s, the LTC back {after[0] - back if after else float('nan'):.2f} s "
          "after the network")
    return figures, bounds, lost, (after[0] - back if after else None)


def start_case(lab, args, work, sink, started, seconds=20.0):
    """The site behind the wire of 20 ± 10 ms, recorded from before its start: how far its edges stand from
    where they settle, second by second."""
    recording = e2e.Recording(sink[0], sink[1], sink[2])
    time.sleep(3.0)
    program = start_site(lab, args, work, "D", sink[3], "--no-compensate-network-delay",
                         os.path.join(args.artifacts, "network-start-D.log"))
    try:
        time.sleep(seconds)
        frames = stop_and_decode(args, recording, [program], work, "start", sink[1])
    finally:
        e2e.stop_processes([program])
    e2e.check(len(frames) > 0.8 * timing.REAL_RATE * (seconds - 3), f"start: only {len(frames)} frames decoded")
    errors = errors_ms(frames, started)
    first = frames[0][0]
    settled = statistics.median(errors[i] for t, i in frames if t - first > seconds - 10)
    worst = max(abs(errors[i] - settled) for t, i in frames if t - first >= 5.0)
    by_second = [max((abs(errors[i] - settled) for t, i in frames if n <= t - first < n + 1), default=0.0)
                 for n in range(int(seconds) - 3)]
    print(f"start through 20 ± 10 ms each way: from 5 s after the first frame every edge within {worst:.2f} ms "
          "of where they settle; second by second from the first frame " + " ".join(f"{w:.2f}" for w in by_second))
    return worst


def route_case(lab, args, work, sink, started, before_s=6.0, changed_s=12.0, back_s=12.0):
    """The site behind a wire of 5 ms each way that steps to 30 ms and back while it plays, the delay taken
    out: its frames, the breaks between them, and how far its edges stand from those before the step."""
    program = start_site(lab, args, work, "E", sink[3], "--compensate-network-delay",
                         os.path.join(args.artifacts, "network-route-E.log"))
    try:
        time.sleep(4.0)
        recording = e2e.Recording(sink[0], sink[1], sink[2])
        time.sleep(2.5 + before_s)
        lab.set_delay("e", ROUTE["changed_ms"])
        time.sleep(changed_s)
        lab.set_delay("e", ROUTE["delay_ms"])
        time.sleep(back_s)
        frames = stop_and_decode(args, recording, [program], work, "route", sink[1], 2.5)
    finally:
        e2e.stop_processes([program])
    errors = errors_ms(frames, started)
    breaks = [(t0, i0, i1) for (t0, i0), (t1, i1) in zip(frames, frames[1:])
              if i1 != i0 + 1 or abs((t1 - t0) * timing.REAL_RATE - 1) > 0.05]
    first = frames[0][0] if frames else 0.0
    before = statistics.median(errors[i] for t, i in frames if t - first < before_s) if frames else 0.0
    away = max((abs(errors[i] - before) for _, i in frames), default=0.0)
    by_second = [max((abs(errors[i] - before) for t, i in frames if n <= t - first < n + 1), default=0.0)
                 for n in range(int(before_s + changed_s + back_s))]
    print(f"route 5 -> 30 -> 5 ms each way, taken out: {len(frames)} frames, {len(breaks)} breaks, edges up to "
          f"{away:.2f} ms from where they stood before; second by second " + " ".join(f"{w:.1f}" for w in by_second))
    return frames, breaks, away


def jitter_case(lab, args, work, sink, seconds=25.0):
    """The site behind the jittery wire, 25 fps: its frames, the breaks between them, the edges' spread."""
    service, started = start_service(lab, args, os.path.join(work, "service-25.jsonl"), fps=25)
    log_path = os.path.join(args.artifacts, "network-jitter-C.log")
    program = start_site(lab, args, work, "C", sink[3], "--no-compensate-network-delay", log_path)
    try:
        time.sleep(3.5)
        frames = record_sites(args, sink[:3], {"C": 0}, seconds, work, "jitter", labels=25)["C"]
    finally:
        e2e.stop_processes([program, service])
    errors = errors_ms(frames, started, labels=25, rate=25.0)
    breaks = [(t0, i0, i1) for (t0, i0), (t1, i1) in zip(frames, frames[1:])
              if i1 != i0 + 1 or abs((t1 - t0) * 25.0 - 1) > 0.05]
    values = sorted(errors[i] for _, i in frames)
    middle = statistics.median(values)
    spread = max(percentile(values, 0.99) - middle, middle - percentile(values, 0.01))
    print(f"jitter 40 ± 30 ms each way, reordered, 25 fps: {len(frames)} frames, {len(breaks)} breaks, edges "
          f"p1 to p99 within {spread:.2f} ms of their median ({percentile(values, 0.99) - percentile(values, 0.01):.2f}"
          " ms apart)")
    return frames, breaks, spread


def plot(cases, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    figure, axes = plt.subplots(len(cases), 1, figsize=(8, 2.6 * len(cases)), squeeze=False, sharey=True)
    for axis, (title, errors) in zip(axes[:, 0], cases):
        first = min(min(e) for e in errors.values())
        for site, colour in (("A", "tab:blue"), ("B", "tab:orange")):
            labels = sorted(errors[site])
            axis.plot([(i - first) / timing.REAL_RATE for i in labels], [errors[site][i] for i in labels], ".",
                      markersize=2, color=colour,
                      label=f"site {site}: {2 * SITES[site]['delay_ms']:g} ms round trip")
        axis.set_title(title, fontsize=9)
        axis.set_xlabel("seconds")
        axis.set_ylabel("edge - send, recorded (ms)")
        axis.grid(alpha=0.3)
        axis.legend(fontsize=8, loc="center right")
    figure.tight_layout()
    figure.savefig(path, dpi=90)


def load_sink(name, text):
    """A stereo null sink like the test server's own; its module number."""
    return subprocess.run(["pactl", "load-module", "module-null-sink", f"sink_name={name}", "format=float32le",
                           "rate=48000", "channels=2", "channel_map=front-left,front-right",
                           f"sink_properties=device.description={text}"],
                          capture_output=True, text=True, check=True, timeout=30).stdout.strip()


def main():
    args = e2e.argument_parser().parse_args()
    stereo = timing.stereo_sink()
    if stereo is None:
        return 77
    why = network_lab.available()
    if why:
        print(f"skipped: {why}")
        return 77
    sinks = {site: (f"tessaline_site_{site.lower()}", 2, "front-left,front-right", f"Tessaline-Site-{site}")
             for site in SITES}
    os.makedirs(args.artifacts, exist_ok=True)
    work = tempfile.mkdtemp(prefix="tessaline-network-")
    service = None
    modules = []
    with network_lab.NetworkLab(os.path.dirname(os.path.abspath(args.artifacts))) as lab:
        try:
            for sink, _, _, text in sinks.values():
                modules.append(load_sink(sink, text))
            for site, path in SITES.items():
                lab.add_host(site.lower(), path["address"], delay_ms=path["delay_ms"])
            service, started = start_service(lab, args, os.path.join(work, "service.jsonl"))

            arrived, apart, late = run_case(lab, args, work, started, sinks, "--no-compensate-network-delay",
                                            "as-arrived")
            taken_out, together, figures = run_case(lab, args, work, started, sinks, "--compensate-network-delay",
                                                    "taken-out")
            round_trips, bounds, lost, back_s = blackout_case(lab, args, work, sinks["B"])
            lab.add_host("d", STEADY["address"], delay_ms=STEADY["delay_ms"], jitter_ms=STEADY["jitter_ms"],
                         reorder=True)
            start_worst = start_case(lab, args, work, sinks["A"], started)
            lab.add_host("e", ROUTE["address"], delay_ms=ROUTE["delay_ms"])
            route_frames, route_breaks, route_away = route_case(lab, args, work, sinks["A"], started)
            e2e.stop_processes([service])  # the jitter's service at 25 fps takes the port
            service = None
            lab.add_host("c", JITTERY["address"], delay_ms=JITTERY["delay_ms"], jitter_ms=JITTERY["jitter_ms"],
                         reorder=True)
            jittery_frames, breaks, spread = jitter_case(lab, args, work, sinks["B"])
            plot([("as it arrives (--no-compensate-network-delay): each site plays late by its one-way delay",
                   arrived),
                  ("the network delay taken out (--compensate-network-delay): one timeline at both sites",
                   taken_out)],
                 os.path.join(args.artifacts, "network-delay.png"))

            # p99 judged to 1.5 ms: on a busy machine the service's echo of the probes (and so each site's
            # estimate of its delay) has been seen to wander that much.
            e2e.check(abs(statistics.median(together)) < 1.0 and percentile([abs(d) for d in together], 0.99) < 1.5,
                      "taken out: the sites' edges do not agree within 1 ms (median) and 1.5 ms (p99)")
            for site, (median, _) in figures.items():
                bias = late[site][0] - SITES[site]["delay_ms"]
                print(f"taken out: site {site} {median - bias:+.2f} ms from the service's send times (the "
                      f"recorder's bias on its sink {bias:+.2f} ms)")
                # The recorder's bias varies by up to half a millisecond from one recording to the next.
                e2e.check(abs(median - bias) < 1.5,
                          f"taken out: site {site} stands {median - bias:+.2f} ms from the service's send times")
            expected = SITES["B"]["delay_ms"] - SITES["A"]["delay_ms"]
            e2e.check(abs(statistics.median(apart) - expected) < 3.0,
                      f"as arrived: B is {statistics.median(apart):+.2f} ms after A, not about {expected:g} ms")
            e2e.check(round_trips and abs(round_trips[-1] - 2 * SITES["B"]["delay_ms"]) < 2.0,
                      f"link: the round trip logged {round_trips} is not the wire's 80 ms")
            e2e.check(bool(bounds) and re.search(r"±(39|40|41) ms", bounds[-1]) is not None,
                      f"link: the status line before the cut says {bounds[-1:]!r}, not ±40 ms")
            e2e.check(lost and lost[0] < 5.0, f"blackout: the status said link lost after {lost[:1]} s")
            e2e.check(back_s is not None and back_s < 1.5, f"blackout: the LTC was back {back_s} s after the network")
            # From 5 s on 0.06 to 2.1 ms have been seen over thirteen runs (most within 0.7 ms). In the others the
            # edges stand 1 to 3 ms off for up to 10 s and then come back: the first seconds of a session on this
            # wire are often its slowest, and the audio server's latency reports still settle. Judged to 3 ms
            # so that the test stands on a busy machine; the first seconds are printed.
            e2e.check(start_worst < 3.0, f"start: an edge {start_worst:.2f} ms from where they settle")
            # The step shows in the arrivals and in the round trip alike, and the two moves cancel: the LTC stays
            # where it stood, with neither a cut nor a break (the simulation: within 0.15 ms). On this wire 0.3 to
            # 1.3 ms have been seen, as much as the same wire wanders over 30 s without a step (1.1 ms): its
            # floor and its round trip move by a few tenths of a millisecond now and then, each on its own.
            e2e.check(len(route_frames) > 0.9 * timing.REAL_RATE * 30 and not route_breaks,
                      f"route: {len(route_frames)} frames, breaks at {route_breaks[:5]}")
            e2e.check(route_away < 2.0, f"route: the edges stood up to {route_away:.2f} ms from where they were")
            e2e.check(len(jittery_frames) > 0.9 * 25 * 25 and not breaks,
                      f"jitter: {len(jittery_frames)} frames, breaks at {breaks[:5]}")
            # 0.4 to 3.5 ms have been seen: the earliest of datagrams spread over 60 ms sets the line, and a
            # new earliest moves it. Before, such a path broke the LTC up every few seconds, 9 to 10 ms apart.
            e2e.check(spread < 5.0, f"jitter: the edges stand up to {spread:.2f} ms from their median")
            print("network paths: every stage passed")
            return 0
        except e2e.Failure as failure:
            print(f"FAILED: {failure}")
            return 1
        finally:
            if service is not None:
                e2e.stop_processes([service])
            for module in modules:
                subprocess.run(["pactl", "unload-module", module], check=False, timeout=30)


if __name__ == "__main__":
    sys.exit(main())
