#!/usr/bin/env bash
# Renders the icon's PNG sizes from its SVG (librsvg2-bin's rsvg-convert); the results are committed, so
# building needs no renderer.   desktop/render-icons.sh [OUT_DIR]   (default: desktop/icons)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out="${1:-$here/icons}"
mkdir -p "$out"
for size in 16 24 32 48 64 128 256; do
  rsvg-convert --width "$size" --height "$size" "$here/net.tessaline.Connector.svg" --output "$out/$size.png"
done
