# What every Windows end-to-end script does first, sourced right after `set -euo pipefail`:
#   e2e_start <name> [windows build folder]
# goes to the checkout, sets `build`, checks WINEPREFIX, then runs the calling script again
# inside a private network namespace (the program serves the fixed port 38183; Wine's sockets
# are made by the wineserver, so it must start inside the namespace too) with lo up, and makes
# `work` (logs), `pids` (what to end), `fail`, `waits_for` and `ended`. A script may define
# `e2e_on_failure` (extra diagnosis before the logs are printed). QUOR_E2E_KEEP=<folder> keeps
# the logs. Needs root for unshare -n.
e2e_start() {
  e2e_name=$1
  cd "$(dirname "$0")/../.."
  build=$(realpath "${2:-${QUOR_WINDOWS_BUILD_DIR:-build-windows}}")
  : "${WINEPREFIX:?set WINEPREFIX to a prefix made with wineboot -i}"
  export WINEDEBUG=-all QUOR_DEBUG_OUTPUT=1
  if [[ -z "${QUOR_E2E_NAMESPACE:-}" ]]; then
    wineserver -k 2>/dev/null || true
    wineserver -w
    QUOR_E2E_NAMESPACE=1 exec unshare -n "$0" "$build"
  fi
  ip link set lo up
  work=$(mktemp -d)
  pids=()
  trap e2e_cleanup EXIT
}

e2e_cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wineserver -k 2>/dev/null || true
  # What a desktop started (a panel's plug-ins, the bus's xfconfd) leads no group of its own:
  # the groups of those started in a group of their own go too.
  for pid in "${pids[@]}"; do kill -KILL -- "-$pid" 2>/dev/null || true; done
  if [[ -n "${QUOR_E2E_KEEP:-}" ]]; then cp -r "$work/." "$QUOR_E2E_KEEP/"; fi
  rm -rf "$work"
}

fail() {
  echo "$e2e_name: FAILED: $*" >&2
  if declare -F e2e_on_failure >/dev/null; then e2e_on_failure || true; fi
  local log
  for log in "$work"/*.log "$work"/*.frames; do
    [[ -f "$log" ]] && { echo "--- $(basename "$log")"; tail -n 80 "$log"; } >&2
  done
  exit 1
}

# waits_for <seconds> <command...>: polls until the command succeeds.
waits_for() {
  local until=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < until)) || return 1
    sleep 0.2
  done
}

# Gone, or ended and not yet collected (a zombie until `wait`).
ended() { [[ ! -e /proc/$1 || "$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)" == Z ]]; }
