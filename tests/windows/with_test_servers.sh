#!/usr/bin/env bash
# Runs a command (the Windows tests under Wine) with what the HTTPS and trust tests need
# from the build machine: the loopback HTTPS server (QUOR_TEST_HTTPS_PORT, QUOR_TEST_HTTPS_CA)
# and the signed executables (QUOR_TRUST_FIXTURES). Everything is removed afterwards.
#   tests/windows/with_test_servers.sh wine build-windows/tests/quor_windows_tests.exe
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
server=
cleanup() {
  if [[ -n "$server" ]]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

export QUOR_TRUST_FIXTURES
QUOR_TRUST_FIXTURES=$("$here/make_trust_fixtures.sh" "$work/trust")

mkfifo "$work/ready"
python3 "$here/https_test_server.py" "$work/https" >"$work/ready" 2>"$work/https.log" &
server=$!
# The first line names the port and the CA file; give up after 30 s.
if ! read -r -t 30 word port ca_word ca <"$work/ready" || [[ "$word" != PORT || "$ca_word" != CA ]]; then
  echo "with_test_servers: the HTTPS test server did not start:" >&2
  cat "$work/https.log" >&2
  exit 1
fi
export QUOR_TEST_HTTPS_PORT=$port QUOR_TEST_HTTPS_CA=$ca
"$@"
