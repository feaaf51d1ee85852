#!/usr/bin/env python3
"""The first moments of a run without a window, as a service manager meets them: signals that arrive while
it starts, a save that cannot be written, and a MIDI port saved while no JACK server runs.

  signals       SIGHUP 0, 5, 50 and 500 ms after the start (and with the audio server gone): still running;
                SIGTERM then ends it with status 0
  failed save   --save into a configuration folder that cannot hold the file: status 1, and why
  quiet JACK    an MTC port saved, no JACK server for 10 s: no libjack text on standard error
  JACK away     the JACK server ends while the port is taken: noticed within 2 s, and the port is taken again
                within 4 s of the server and the port coming back
  JACK hung     the JACK server stopped (SIGSTOP) at the start: the loop still serves, and the port is taken
                once the server runs again

The device named in settings.json is not there, so each run waits for it; the live code reaches no service.

    headless_start_test.py PROGRAM WORK_FOLDER
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import time

program, work = sys.argv[1:3]
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
runtime_dir = os.path.join(work, "runtime")
os.makedirs(runtime_dir, mode=0o700)
config_home = os.path.join(work, "config")
os.makedirs(os.path.join(config_home, "TessalineConnector"))
base_env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
base_env.update(XDG_CONFIG_HOME=config_home, XDG_RUNTIME_DIR=runtime_dir,
                JACK_DEFAULT_SERVER="tessaline-no-such-server", JACK_NO_START_SERVER="1")
no_audio_server = dict(base_env, PULSE_SERVER="unix:" + os.path.join(work, "no-such-server"))
failures = []


def write_settings(settings):
    with open(os.path.join(config_home, "TessalineConnector", "settings.json"), "w") as out:
        json.dump(settings, out)


def start(env, name):
    log = open(os.path.join(work, name + ".log"), "w")
    err = open(os.path.join(work, name + ".err"), "w")
    return subprocess.Popen([program, "--headless"], env=env, stdout=log, stderr=err), name


def text(name, kind):
    with open(os.path.join(work, name + "." + kind), errors="replace") as source:
        return source.read()


def stop(process, name, what):
    """SIGTERM: the run ends with 0."""
    if process.poll() is not None:
        failures.append(f"{what}: ended with status {process.returncode}\n{text(name, 'log')}{text(name, 'err')}")
        return
    process.send_signal(signal.SIGTERM)
    try:
        status = process.wait(timeout=30)
    except subprocess.TimeoutExpired:
        process.kill()
        status = "none (killed after 30 s)"
    if status != 0:
        failures.append(f"{what}: status {status} after SIGTERM\n{text(name, 'log')}")


write_settings({"device_name": "Tessaline Nowhere", "channel_mask": 1, "tc_live_code": "127", "gain": 1.0})

def holds_sighup(pid):
    """Whether the process has SIGHUP blocked yet (its first instruction has run)."""
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("SigBlk:"):
                    return int(line.split()[1], 16) & (1 << (signal.SIGHUP - 1)) != 0
    except OSError:
        pass
    return False


# signals: a reload in the first moments of a start is a re-read (or nothing), never a death. The moments
# are counted from the program's first instruction (before it, the dynamic loader runs, which no program
# can guard); how long the loader took is reported.
for delay_ms, env, what in [(0, base_env, "0 ms"), (5, base_env, "5 ms"), (50, base_env, "50 ms"),
                            (500, base_env, "500 ms"), (50, no_audio_server, "50 ms, no audio server")]:
    process, name = start(env, "signals-" + what.replace(" ", "-").replace(",", ""))
    started = time.monotonic()
    while not holds_sighup(process.pid) and process.poll() is None and time.monotonic() - started < 10:
        time.sleep(0.0002)
    loaded_ms = (time.monotonic() - started) * 1000
    time.sleep(delay_ms / 1000)
    process.send_signal(signal.SIGHUP)
    time.sleep(1.5)
    count = len(failures)
    stop(process, name, f"SIGHUP at {what}")
    print(f"signals: SIGHUP at {what} (the first instruction {loaded_ms:.1f} ms after the start): "
          f"{'ok' if len(failures) == count else failures[-1].splitlines()[0]}")

# failed save: the configuration folder's TessalineConnector is a file, so no settings.json can be made.
blocked = os.path.join(work, "blocked")
os.makedirs(blocked)
open(os.path.join(blocked, "TessalineConnector"), "w").close()
saved = subprocess.run([program, "--headless", "--live-code", "127", "--device", "Tessaline Nowhere", "--save"],
                       env=dict(no_audio_server, XDG_CONFIG_HOME=blocked), capture_output=True, text=True, timeout=60)
if saved.returncode != 1 or "settings save failed" not in saved.stdout or "was not written" not in saved.stdout:
    failures.append(f"failed save: status {saved.returncode}\n{saved.stdout}{saved.stderr}")
print(f"failed save: status {saved.returncode}")

# quiet JACK: libjack's own complaints go into the log, once per distinct text, never onto standard error.
write_settings({"device_name": "Tessaline Nowhere", "channel_mask": 1, "tc_live_code": "127", "gain": 1.0,
                "mtc_port": "daw:midi_in"})
process, name = start(base_env, "quiet-jack")
time.sleep(10)
stop(process, name, "quiet JACK")
err = text(name, "err")
if err.strip():
    failures.append(f"quiet JACK: standard error has {len(err.splitlines())} lines:\n{err[:2000]}")
log = text(name, "log")
if "waiting for the MIDI port daw:midi_in" not in log:
    failures.append(f"quiet JACK: the log does not say it waits for the port\n{log}")
repeated = [line for line in log.splitlines() if "JACK:" in line]
if len(repeated) != len({line.split("] ", 1)[-1] for line in repeated}):
    failures.append("quiet JACK: a libjack text was logged more than once:\n" + "\n".join(repeated))
print(f"quiet JACK: {len(err.splitlines())} lines on standard error, {len(repeated)} libjack lines in the log")

# JACK going away: with a JACK server of the test's own, the MIDI output notices the server's end, says so, and
# takes the port again when the server and the port are back.
def start_jack(name):
    server = subprocess.Popen(["jackd", "-n", name, "-d", "dummy", "-r", "48000", "-p", "256"],
                              env=dict(os.environ, JACK_NO_AUDIO_RESERVATION="1"),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.environ["JACK_DEFAULT_SERVER"] = name
    import jack  # the system Python's binding
    for _ in range(100):
        try:
            sink = jack.Client("e2e_sink", no_start_server=True)
            sink.midi_inports.register("in")
            sink.activate()
            return server, sink
        except jack.JackError:
            time.sleep(0.05)
    server.terminate()  # a server that never answered is not left behind
    server.wait(timeout=30)
    raise RuntimeError("jackd did not start")


def wait_for(name, line, count, limit):
    started = time.monotonic()
    while time.monotonic() - started < limit:
        if text(name, "log").count(line) >= count:
            return time.monotonic() - started
        time.sleep(0.02)
    return None


jack_name = f"tessaline-start-test-{os.getpid()}"
server, sink = start_jack(jack_name)
write_settings({"device_name": "Tessaline Nowhere", "channel_mask": 1, "tc_live_code": "127", "gain": 1.0,
                "mtc_port": "e2e_sink:in"})
process, name = start(dict(base_env, JACK_DEFAULT_SERVER=jack_name), "jack-away")
try:
    if wait_for(name, "MIDI timecode to e2e_sink:in", 1, 20) is None:
        failures.append(f"JACK away: the port was not taken at the start\n{text(name, 'log')}")
    else:
        server.terminate()
        server.wait(timeout=30)
        sink.close()  # libjack lets the clients of a server that is gone be closed while no other is open
        # Noticed either by the shutdown callback or, when the server dropped the connection first, by the
        # port no longer reached: either way the log says so and the port is looked for again.
        gone_s = min((t for t in (wait_for(name, "the JACK server went away", 1, 2),
                                  wait_for(name, "waiting for the MIDI port e2e_sink:in", 1, 0.1)) if t is not None),
                     default=None)
        if gone_s is None:
            failures.append(f"JACK away: the end of the server was not noticed within 2 s\n{text(name, 'log')}")
        server, sink = start_jack(jack_name)
        back_s = wait_for(name, "MIDI timecode to e2e_sink:in", 2, 4)
        if back_s is None:
            failures.append(f"JACK away: the port was not taken again within 4 s\n{text(name, 'log')}")
        print(f"JACK away: noticed after {gone_s} s, the port taken again {back_s} s after the server came back")
finally:
    stop(process, name, "JACK away")
    sink.close()
    server.terminate()
    server.wait(timeout=30)

# JACK hung: the server stopped (SIGSTOP, as a debugger or a stalled machine leaves it) while the run starts
# with the port saved. The loop goes on serving (a SIGHUP is re-read at once), and once the server runs again
# the port is taken without a retry's wait.
server, sink = start_jack(jack_name)
server.send_signal(signal.SIGSTOP)
process, name = start(dict(base_env, JACK_DEFAULT_SERVER=jack_name), "jack-hung")
try:
    started_s = wait_for(name, "running without a window", 1, 10)
    time.sleep(0.3)
    process.send_signal(signal.SIGHUP)
    reread_s = wait_for(name, "settings re-read", 1, 1)
    if started_s is None or reread_s is None:
        failures.append(f"JACK hung: the loop waited on the stopped server (started after {started_s} s, "
                        f"re-read after {reread_s} s)\n{text(name, 'log')}")
    if "MIDI timecode to" in text(name, "log"):
        failures.append(f"JACK hung: the port was taken while the server was stopped\n{text(name, 'log')}")
    server.send_signal(signal.SIGCONT)
    taken_s = wait_for(name, "MIDI timecode to e2e_sink:in", 1, 4)
    if taken_s is None:
        failures.append(f"JACK hung: the port was not taken within 4 s of the server running again\n"
                        f"{text(name, 'log')}")
    print(f"JACK hung: started after {started_s} s, a SIGHUP re-read after {reread_s} s, the port taken "
          f"{taken_s} s after the server ran again")
finally:
    server.send_signal(signal.SIGCONT)
    stop(process, name, "JACK hung")
    sink.close()
    server.terminate()
    server.wait(timeout=30)

for failure in failures:
    print("FAIL:", failure)
sys.exit(1 if failures else 0)
