# Sourced by scripts/test.sh: a JACK server with its dummy back end (no sound card) for the MIDI timecode
# tests, named after this checkout so that other checkouts' servers on the machine stay apart.
# Needed by the labels: mtc shell e2e artnet
jack_dir="$build_root/jack"
jack_server="tessaline-$(printf '%s' "$root" | md5sum | cut -c1-8)"
mkdir -p "$jack_dir"
if [ -s "$jack_dir/pid" ] && grep -qs jackd "/proc/$(cat "$jack_dir/pid")/comm"; then
  kill "$(cat "$jack_dir/pid")" || true
  sleep 0.5
fi
JACK_NO_AUDIO_RESERVATION=1 jackd -n "$jack_server" -d dummy -r 48000 -p 256 >"$jack_dir/jackd.log" 2>&1 &
echo $! >"$jack_dir/pid"
for _ in $(seq 1 50); do
  JACK_DEFAULT_SERVER="$jack_server" jack_lsp >/dev/null 2>&1 && break
  sleep 0.1
done
export TESSALINE_TEST_JACK_SERVER="$jack_server"
on_test_exit "kill \$(cat '$jack_dir/pid') 2>/dev/null"
echo "JACK (dummy) for the MIDI timecode tests: $jack_server"
