#!/bin/sh
# Runs a command and checks its exit code and that its output (standard
# output and error together, carriage returns dropped) has a line matching an
# extended regular expression:
#
#   expect_output.sh EXIT_CODE PATTERN COMMAND [ARG...]
set -eu
want_exit=$1
pattern=$2
shift 2
out=$(mktemp "${TMPDIR:-/tmp}/zelvar-expect.XXXXXX")
status=0
"$@" >"$out" 2>&1 || status=$?
tr -d '\r' <"$out" >"$out.lf"
cat "$out.lf"
failed=""
if [ "$status" -ne "$want_exit" ]; then
  echo "expect_output.sh: exit code $status, expected $want_exit" >&2
  failed=1
fi
if ! grep -Eq -- "$pattern" "$out.lf"; then
  echo "expect_output.sh: no line matches: $pattern" >&2
  failed=1
fi
rm -f "$out" "$out.lf"
[ -z "$failed" ]
