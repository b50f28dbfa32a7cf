#!/usr/bin/python3
# Reads a Prometheus text exposition on standard input, parses it with the official client
# library (Debian's python3-prometheus-client; that package installs for the system
# interpreter, hence the path above rather than whatever python3 comes first on PATH) and
# prints one JSON object:
#   {"types": {"<family>": "<type>", ...},
#    "samples": {"<name>{<label>=\"<value>\",...}": <value>, ...}}
# with the labels of each sample sorted by name and their values escaped as in the
# exposition. Values that JSON cannot hold (+Inf, NaN)
# are given as text. Input the parser refuses ends the script with a non-zero status.
import json
import math
import sys

from prometheus_client.parser import text_string_to_metric_families


def escaped(value):
    return value.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")


def key(name, labels):
    if not labels:
        return name
    return name + "{" + ",".join(f'{k}="{escaped(labels[k])}"' for k in sorted(labels)) + "}"


types = {}
samples = {}
for family in text_string_to_metric_families(sys.stdin.read()):
    types[family.name] = family.type
    for sample in family.samples:
        k = key(sample.name, sample.labels)
        if k in samples:
            sys.exit(f"sample given twice: {k}")
        samples[k] = sample.value if math.isfinite(sample.value) else str(sample.value)
json.dump({"types": types, "samples": samples}, sys.stdout, sort_keys=True)
