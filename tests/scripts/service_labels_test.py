#!/usr/bin/env python3
"""What the quick loop starts: each file in scripts/test-services names, on its line "# Needed by the
labels: ...", only labels that tests carry (a misspelt one would leave its tests without the service, and
they skip), and the README's table of labels and services says the same as those lines.

    service_labels_test.py SOURCE_DIR LABELS_FILE
"""
import glob
import os
import re
import sys

source, labels_file = sys.argv[1], sys.argv[2]
with open(labels_file) as f:
    known = {line.strip() for line in f if line.strip()}
failures = []
if not known:
    failures.append(f"{labels_file} lists no label")

# The services' own names in the README's table.
readme_names = {"pulseaudio": "PulseAudio", "pipewire": "PipeWire", "jack": "JACK"}
needs = {label: set() for label in known}
for path in sorted(glob.glob(os.path.join(source, "scripts", "test-services", "*.sh"))):
    service = os.path.basename(path)[:-3]
    with open(path) as f:
        lines = [line[len("# Needed by the labels:"):].split() for line in f
                 if line.startswith("# Needed by the labels:")]
    if len(lines) != 1 or not lines[0]:
        failures.append(f"{service}.sh: not one line '# Needed by the labels: LABEL ...'")
        continue
    for label in lines[0]:
        if label not in known:
            failures.append(f"{service}.sh: no test carries the label {label!r}")
        else:
            needs[label].add(readme_names.get(service, service))

with open(os.path.join(source, "README.md")) as f:
    readme = f.read()
table = re.search(r"^\| Label \| Test services started \|\n\|---\|---\|\n((?:\|.*\n)+)", readme, re.M)
if table is None:
    failures.append("README.md: no table of labels and the test services they start")
else:
    told = {}
    for row in table.group(1).splitlines():
        labels_cell, services_cell = row.strip("|").split("|")[:2]
        services_cell = re.sub(r"\(.*\)", "", services_cell)
        services = {name.strip() for name in services_cell.split(",")} - {"none", ""}
        for label in re.findall(r"`([a-z0-9]+)`", labels_cell):
            told[label] = services
    for label in sorted(known):
        if label not in told:
            failures.append(f"README.md: the table does not name the label {label}")
        elif told[label] != needs[label]:
            failures.append(f"README.md: the table gives {label} {sorted(told[label])}, "
                            f"the services' files {sorted(needs[label])}")

for failure in failures:
    print(failure)
print(f"{len(known)} labels, {len(failures)} failures")
sys.exit(1 if failures else 0)
