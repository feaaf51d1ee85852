# Sourced by scripts/test.sh: a headless PulseAudio inside the build tree with two null sinks for the
# audio tests, one stereo and one with 8 channels, both 32-bit float at 48 kHz. No dbus, no cookie, no
# access from outside this machine (a unix socket in the build tree only).
# Needed by the labels: audio pipewire shell e2e artnet mtc
pulse_dir="$build_root/pulse"
pulse_channel_map_8="front-left,front-right,rear-left,rear-right,front-center,lfe,side-left,side-right"
pulse_pid_file="$pulse_dir/runtime/pulse/pid"
# A server left over from an interrupted run of this checkout goes first.
if [ -s "$pulse_pid_file" ] && grep -qs pulseaudio "/proc/$(cat "$pulse_pid_file")/comm"; then
  kill "$(cat "$pulse_pid_file")" || true
  sleep 0.5
fi
rm -rf "$pulse_dir"
mkdir -p "$pulse_dir/runtime" "$pulse_dir/state"
chmod 700 "$pulse_dir/runtime"
export XDG_RUNTIME_DIR="$pulse_dir/runtime"
export PULSE_STATE_PATH="$pulse_dir/state"
export PULSE_COOKIE="$pulse_dir/state/cookie"
export PULSE_SERVER="unix:$pulse_dir/runtime/native"
export TESSALINE_TEST_SINK_STEREO=tessaline_stereo
export TESSALINE_TEST_SINK_8CH=tessaline_8ch
export TESSALINE_TEST_SINK_8CH_MAP="$pulse_channel_map_8"
cat >"$pulse_dir/default.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 auth-cookie-enabled=0 socket=$pulse_dir/runtime/native
load-module module-null-sink sink_name=tessaline_stereo format=float32le rate=48000 channels=2 channel_map=front-left,front-right sink_properties=device.description="Tessaline\ Test\ Stereo"
load-module module-null-sink sink_name=tessaline_8ch format=float32le rate=48000 channels=8 channel_map=$pulse_channel_map_8 sink_properties=device.description="Tessaline\ Test\ 8ch"
set-default-sink tessaline_stereo
PA
pulseaudio --daemonize=yes -n --exit-idle-time=-1 --disallow-exit=yes --use-pid-file=yes \
  --log-target=file:"$pulse_dir/pulseaudio.log" -F "$pulse_dir/default.pa"
for _ in $(seq 1 50); do
  pactl info >/dev/null 2>&1 && break
  sleep 0.1
done
pactl info >/dev/null
on_test_exit "kill \$(cat '$pulse_pid_file') 2>/dev/null"
echo "PulseAudio for the audio tests: $PULSE_SERVER"
