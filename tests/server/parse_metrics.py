#!/usr/bin/python3
"""Reads a /metrics reply on standard input with prometheus_client's own
text parser and prints its families as JSON: {name: {"type": T, "samples":
[[sample name, {labels}, value], ...]}}. Exits 1 when the text does not
parse."""
import json
import sys

from prometheus_client.parser import text_string_to_metric_families


def main():
    families = {}
    try:
        for family in text_string_to_metric_families(sys.stdin.read()):
            families[family.name] = {
                "type": family.type,
                "samples": [[s.name, s.labels, s.value] for s in family.samples],
            }
    except Exception as error:  # the parser raises ValueError and others
        print(f"does not parse: {error}", file=sys.stderr)
        return 1
    json.dump(families, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
