#!/usr/bin/env python3
"""Checks NDJSON from tarvok --json: every line strict UTF-8 and strict JSON,
valid against the schema. Prints the number of documents; exits 1 on the
first line that fails, saying why."""
import json
import sys

import jsonschema


def reject(name):
    raise ValueError("not JSON: " + name)


def main():
    schema_path, ndjson_path = sys.argv[1], sys.argv[2]
    with open(schema_path, encoding="utf-8") as f:
        schema = json.load(f)
    validator = jsonschema.Draft202012Validator(schema)
    count = 0
    with open(ndjson_path, "rb") as f:
        data = f.read()
    if data and not data.endswith(b"\n"):
        print("the last document does not end with a newline", file=sys.stderr)
        return 1
    for number, raw in enumerate(data.split(b"\n")[:-1], 1):
        try:
            text = raw.decode("utf-8")
            doc = json.loads(text, parse_constant=reject)
        except ValueError as e:
            print(f"line {number}: {e}: {raw[:200]!r}", file=sys.stderr)
            return 1
        errors = sorted(validator.iter_errors(doc), key=lambda e: list(e.path))
        if errors:
            for e in errors[:5]:
                print(f"line {number}: {list(e.path)}: {e.message}", file=sys.stderr)
            return 1
        count += 1
    print(count)
    return 0


if __name__ == "__main__":
    sys.exit(main())
