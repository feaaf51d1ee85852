#!/usr/bin/env bash
# Installs what the build (and, with --test, the test suite) needs and is not yet on this machine.
# Idempotent and non-interactive: a second run finds everything present and returns in seconds.
#   scripts/install-deps.sh [--test] [--venv DIR]
set -euo pipefail

want_test=0
venv_dir=""
while [ $# -gt 0 ]; do
  case "$1" in
    --test) want_test=1 ;;
    --venv) venv_dir="$2"; shift ;;
    *) echo "usage: $0 [--test] [--venv DIR]" >&2; exit 2 ;;
  esac
  shift
done

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive

build_packages=(
  g++ cmake pkg-config ninja-build libgnutls28-dev
  qt6-declarative-dev qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-templates
  qml6-module-qtquick-layouts qml6-module-qtquick-shapes qml6-module-qtquick-window
  qml6-module-qtqml-workerscript
  libspdlog-dev nlohmann-json3-dev libltc-dev libasio-dev libsoundio-dev libjack-jackd2-dev
  libgl1-mesa-dri fonts-dejavu-core libxcb1-dev dpkg-dev file
  libmicrohttpd-dev libsystemd-dev
)
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev libmsgpack-cxx-dev qml6-module-qttest clang libclang-rt-14-dev
  xvfb xauth imagemagick xdotool pulseaudio pulseaudio-utils
  pipewire pipewire-pulse pipewire-jack wireplumber dbus-daemon
  lintian desktop-file-utils appstream librsvg2-bin
  python3-venv python3-msgpack python3-fonttools jackd2 python3-jack-client
  wrk systemd
  iproute2 vde-switch vde-wirefilter nftables
)
backport_packages=(libngtcp2-dev libngtcp2-crypto-gnutls-dev)

missing() {
  local p out=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || out+=("$p")
  done
  echo "${out[@]}"
}

# ngtcp2 1.x with the GnuTLS backend only exists in bookworm-backports; bookworm's own is a pre-1.0 API.
# The suite is added on the mirror the machine already uses for bookworm; with none there is no guessing.
backports_file=/etc/apt/sources.list.d/bookworm-backports.sources
ensure_backports() {
  grep -rqs 'bookworm-backports' /etc/apt/sources.list /etc/apt/sources.list.d/ && return 1
  local uris
  uris=$("$(dirname "$0")/debian-mirror.sh") || exit 1
  printf 'Types: deb\nURIs: %s\nSuites: bookworm-backports\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
    "$uris" | "${sudo_cmd[@]}" tee "$backports_file" >/dev/null
  return 0
}

wanted=("${build_packages[@]}")
[ "$want_test" -eq 1 ] && wanted+=("${test_packages[@]}")
read -r -a need <<<"$(missing "${wanted[@]}")"
read -r -a need_bp <<<"$(missing "${backport_packages[@]}")"

if [ ${#need[@]} -gt 0 ] || [ ${#need_bp[@]} -gt 0 ]; then
  added_source=0
  ensure_backports && added_source=1
  stamp=/var/lib/apt/periodic/update-success-stamp
  lists_empty=$(find /var/lib/apt/lists -maxdepth 1 -name '*bookworm-backports*Packages*' | head -n1)
  if [ "$added_source" -eq 1 ] || [ -z "$lists_empty" ] || [ ! -e "$stamp" ]; then
    "${sudo_cmd[@]}" apt-get update -q
  fi
  if [ ${#need[@]} -gt 0 ]; then
    echo "installing: ${need[*]}"
    "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${need[@]}"
  fi
  if [ ${#need_bp[@]} -gt 0 ]; then
    echo "installing from bookworm-backports: ${need_bp[*]}"
    # -t only on this line, or cmake and mesa would be upgraded too.
    "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends -t bookworm-backports "${need_bp[@]}"
  fi
fi

# Test peers (the QUIC timecode service) run from a virtual environment of PyPI packages.
if [ "$want_test" -eq 1 ] && [ -n "$venv_dir" ]; then
  requirements="$(cd "$(dirname "$0")/.." && pwd)/tests/requirements.txt"
  if [ ! -x "$venv_dir/bin/python" ]; then
    /usr/bin/python3 -m venv "$venv_dir"
  fi
  if [ -f "$requirements" ] && ! cmp -s "$requirements" "$venv_dir/.requirements-installed"; then
    "$venv_dir/bin/pip" install -q --disable-pip-version-check -r "$requirements"
    cp "$requirements" "$venv_dir/.requirements-installed"
  fi
fi
