#!/bin/sh
# Runs an example and compares its exit code and its standard output
# (carriage returns dropped) with what is expected:
#
#   check_example.sh EXIT_CODE EXPECTED_OUTPUT_FILE COMMAND [ARG...]
set -eu
want_exit=$1
want_out=$2
shift 2
out=$(mktemp "${TMPDIR:-/tmp}/zelvar-example.XXXXXX")
status=0
"$@" >"$out.crlf" || status=$?
tr -d '\r' <"$out.crlf" >"$out"
rm -f "$out.crlf"
cat "$out"
failed=""
if [ "$status" -ne "$want_exit" ]; then
  echo "check_example.sh: exit code $status, expected $want_exit" >&2
  failed=1
fi
if ! cmp -s "$out" "$want_out"; then
  echo "check_example.sh: the output differs from $want_out:" >&2
  diff "$want_out" "$out" >&2 || true
  failed=1
fi
rm -f "$out"
[ -z "$failed" ]
