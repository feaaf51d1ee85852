#!/usr/bin/env bash
# Builds the release configuration (the tree scripts/run.sh uses) and writes the Debian package
#   build/package/tessaline-connector_<version>_amd64.deb
# with the program as /usr/bin/tessaline-connector, its desktop entry, metainfo, icons and man page.
# Standard output is the package's path alone; the build talks on standard error.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh" >&2
build="$root/build/release"
out="$root/build/package"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target TessalineConnector desktop_files >&2
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
mkdir -p "$out"
rm -rf "$out"/tessaline-connector_*.deb "$out/_CPack_Packages"
if ! cpack --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1; then
  cat "$out/cpack.log" >&2
  exit 1
fi
rm -rf "$out/_CPack_Packages"
deb="$out/tessaline-connector_${version}_amd64.deb"
[ -f "$deb" ] || { echo "cpack did not write $deb" >&2; cat "$out/cpack.log" >&2; exit 1; }
echo "$deb"
