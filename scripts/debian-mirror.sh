#!/usr/bin/env bash
# Prints the Debian mirror this machine already uses for bookworm, from its own apt sources (deb822
# .sources files, then one-line .list files): the first enabled "deb" entry for the suite bookworm. The
# backports suite is added on the same mirror, so the project names none of its own. Exits 1 with a
# message when there is none.
#   scripts/debian-mirror.sh [APT_DIR]   (default /etc/apt)
set -euo pipefail
apt_dir="${1:-/etc/apt}"

shopt -s nullglob
mirror=""
for file in "$apt_dir"/sources.list.d/*.sources; do
  mirror=$(awk '
    BEGIN { RS = "" }
    {
      uri = ""; deb = 0; bookworm = 0; enabled = 1
      n = split($0, lines, "\n")
      for (i = 1; i <= n; i++) {
        line = lines[i]
        if (line ~ /^[ \t]*#/) continue
        if (line ~ /^Types:/ && line ~ /[ \t]deb([ \t]|$)/) deb = 1
        if (line ~ /^URIs:/) { split(line, words, /[ \t]+/); uri = words[2] }
        if (line ~ /^Suites:/ && line ~ /[ \t]bookworm([ \t]|$)/) bookworm = 1
        if (line ~ /^Enabled:[ \t]*no/) enabled = 0
      }
      if (deb && bookworm && enabled && uri != "") { print uri; exit }
    }' "$file")
  [ -z "$mirror" ] || break
done
if [ -z "$mirror" ]; then
  for file in "$apt_dir"/sources.list "$apt_dir"/sources.list.d/*.list; do
    [ -e "$file" ] || continue
    # deb [option=value ...] URI SUITE COMPONENTS...
    mirror=$(awk '
      $1 == "deb" {
        i = 2
        if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
        if ($(i + 1) == "bookworm") { print $i; exit }
      }' "$file")
    [ -z "$mirror" ] || break
  done
fi
if [ -z "$mirror" ]; then
  echo "no Debian bookworm mirror is configured in $apt_dir (sources.list or sources.list.d): add the" \
    "mirror you use for bookworm to apt's sources, then run this again" >&2
  exit 1
fi
printf '%s\n' "$mirror"
