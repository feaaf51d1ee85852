# Sourced by scripts/test.sh: a headless PipeWire (pipewire, wireplumber, pipewire-pulse) inside the build
# tree with the same two null sinks as the test PulseAudio, for the second run of the audio and end-to-end
# tests (label "pipewire"). It leaves PULSE_SERVER alone: those tests point it at
# TESSALINE_TEST_PIPEWIRE_SERVER themselves. No system bus; wireplumber gets a private session bus.
# Needed by the labels: audio pipewire e2e
pw_dir="$build_root/pipewire"
pw_runtime="$pw_dir/runtime"
pw_channel_map_8="front-left,front-right,rear-left,rear-right,front-center,lfe,side-left,side-right"
# Servers left over from an interrupted run of this checkout go first.
for pid_file in "$pw_dir"/*.pid; do
  [ -s "$pid_file" ] || continue
  pid=$(cat "$pid_file")
  grep -qsE '^(pipewire|pipewire-pulse|wireplumber)$' "/proc/$pid/comm" && kill "$pid" 2>/dev/null || true
done
rm -rf "$pw_dir"
mkdir -p "$pw_runtime" "$pw_dir/state" "$pw_dir/config"
chmod 700 "$pw_runtime"
pw_env=(env XDG_RUNTIME_DIR="$pw_runtime" XDG_STATE_HOME="$pw_dir/state" XDG_CONFIG_HOME="$pw_dir/config"
        PULSE_SERVER= DBUS_SESSION_BUS_ADDRESS=)
# The pids are the servers' own (exec), so that each is stopped by its id.
"${pw_env[@]}" sh -c 'echo $$ >"$0"; exec pipewire' "$pw_dir/pipewire.pid" >"$pw_dir/pipewire.log" 2>&1 &
for _ in $(seq 1 50); do [ -S "$pw_runtime/pipewire-0" ] && break; sleep 0.1; done
"${pw_env[@]}" dbus-run-session -- sh -c 'echo $$ >"$0"; exec wireplumber' "$pw_dir/wireplumber.pid" \
  >"$pw_dir/wireplumber.log" 2>&1 &
"${pw_env[@]}" sh -c 'echo $$ >"$0"; exec pipewire-pulse' "$pw_dir/pipewire-pulse.pid" \
  >"$pw_dir/pipewire-pulse.log" 2>&1 &
export TESSALINE_TEST_PIPEWIRE_SERVER="unix:$pw_runtime/pulse/native"
# Where PipeWire's own clients (its JACK layer under pw-jack) find the daemon.
export PIPEWIRE_RUNTIME_DIR="$pw_runtime"
on_test_exit "for s in pipewire-pulse wireplumber pipewire; do kill \$(cat '$pw_dir'/\$s.pid) 2>/dev/null; sleep 0.2; done"
pw_pactl() { PULSE_SERVER="$TESSALINE_TEST_PIPEWIRE_SERVER" pactl "$@"; }
for _ in $(seq 1 50); do
  pw_pactl info >/dev/null 2>&1 && break
  sleep 0.1
done
pw_pactl info >/dev/null
pw_pactl load-module module-null-sink sink_name=tessaline_stereo format=float32le rate=48000 channels=2 \
  channel_map=front-left,front-right "sink_properties=\"device.description='Tessaline Test Stereo'\"" >/dev/null
pw_pactl load-module module-null-sink sink_name=tessaline_8ch format=float32le rate=48000 channels=8 \
  channel_map="$pw_channel_map_8" "sink_properties=\"device.description='Tessaline Test 8ch'\"" >/dev/null
pw_pactl set-default-sink tessaline_stereo
echo "PipeWire for the audio tests: $TESSALINE_TEST_PIPEWIRE_SERVER ($(pw_pactl info | sed -n 's/^Server Name: //p'))"
export TESSALINE_TEST_SINK_STEREO=tessaline_stereo
export TESSALINE_TEST_SINK_8CH=tessaline_8ch
export TESSALINE_TEST_SINK_8CH_MAP="$pw_channel_map_8"
