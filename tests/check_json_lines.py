#!/usr/bin/env python3
"""Checks lines of JSON against a JSON Schema (draft 2020-12).

    check_json_lines.py SCHEMA VALID_LINES [INVALID_LINES]

Every line of VALID_LINES must be a JSON object the schema accepts, and every
line of INVALID_LINES one it refuses. Each line that fails is printed with its
number and the schema's reason; the exit code is 1 when any did, 0 otherwise.
"""
import json
import sys

import jsonschema


def main():
    if len(sys.argv) not in (3, 4):
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[1], encoding="utf-8") as f:
        schema = json.load(f)
    validator_class = jsonschema.validators.validator_for(schema)
    validator_class.check_schema(schema)
    validator = validator_class(schema)
    failures = 0
    checked = 0
    for path, want_valid in ((sys.argv[2], True), (sys.argv[3] if len(sys.argv) == 4 else None, False)):
        if path is None:
            continue
        with open(path, encoding="utf-8") as f:
            for number, text in enumerate(f, 1):
                checked += 1
                try:
                    line = json.loads(text)
                except ValueError as e:
                    print(f"{path}:{number}: not JSON ({e}): {text.rstrip()}")
                    failures += 1
                    continue
                errors = list(validator.iter_errors(line))
                if want_valid and errors:
                    best = jsonschema.exceptions.best_match(errors)
                    print(f"{path}:{number}: refused ({best.message}): {text.rstrip()}")
                    failures += 1
                elif not want_valid and not errors:
                    print(f"{path}:{number}: accepted, but it is wrong: {text.rstrip()}")
                    failures += 1
    print(f"{checked} lines checked, {failures} wrong")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
