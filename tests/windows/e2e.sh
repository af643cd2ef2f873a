#!/usr/bin/env bash
# End-to-end run of the Windows program under Wine, in a private network namespace (the
# program serves the fixed port 38183): it starts, answers "ping" from a Linux-side client
# and from a Windows-side one, writes settings.json with CR LF and a user id on its first
# run, sets its Run value, a newer instance ends it in order and serves in its place, and
# the newer one ends in order when asked to (as a task manager asks: WM_CLOSE).
#
#   WINEPREFIX=<prepared prefix> tests/windows/e2e.sh [windows build folder]
#
# scripts/test runs it in its "windows" step, under xvfb-run (Wine's windows need an X
# server; the namespace reaches it through its socket file). Needs root for unshare -n.
# Wine has no desktop shell: the desktop tests' stand-in (quor_windows_fake_shell) plays it.
set -euo pipefail
source "$(dirname "$0")/e2e_common.sh"
e2e_start e2e "${1:-}"

exe="$build/quor-live-wallpaper.exe"
child="$build/tests/quor_windows_test_child.exe"

user=${USER:-$(id -un)}
data="$WINEPREFIX/drive_c/users/$user/AppData/Roaming/Tarvane Software/Quor Live Wallpaper"
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
# A first run: no data folder, no Run value.
rm -rf "$WINEPREFIX/drive_c/users/$user/AppData/Roaming/Tarvane Software"
wine reg delete "$run_key" /v QuorBackdrop /f >/dev/null 2>&1 || true

shell="$build/tests/quor_windows_fake_shell.exe"
if [[ -f "$shell" ]]; then
  wine "$shell" classic >"$work/shell.log" 2>&1 &
  pids+=("$!")
  wine "$child" window Progman || fail "the stand-in shell did not start"
  sleep 1  # its windows settle in their order
fi

wine "$exe" >"$work/first.log" 2>&1 &
first=$!
pids+=("$first")
python3 tests/windows/frame_ping.py 38183 60 >"$work/ping-linux.log" 2>&1 || fail "no pong for the Linux-side client"
# Telemetry: every type is served (what Wine's WMI and audio cannot answer comes as null or []).
python3 tests/windows/frame_ping.py 38183 60 subscribe >"$work/subscribe.log" 2>&1 ||
  fail "no subscription_data with every type"
echo "e2e: subscription_data served; $(grep '^types with data:' "$work/subscribe.log")"
wine "$child" ping 38183 >"$work/ping-windows.log" 2>&1 || fail "no pong for the Windows-side client"
echo "e2e: the program answers ping on 127.0.0.1:38183"

settings="$data/settings.json"
[[ -f "$settings" ]] || fail "no settings.json in $data"
grep -q $'\r$' "$settings" || fail "settings.json has no CR LF line ends"
if grep -v $'\r$' "$settings" | grep -q .; then fail "settings.json has a line without CR LF"; fi
grep -Eq '"userId": "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"' "$settings" ||
  fail "settings.json has no user id"
grep -q '"startedBefore": true' "$settings" || fail "settings.json does not mark the first run"
echo "e2e: settings.json has CR LF line ends and a user id"

expected="\"$(winepath -w "$exe")\""
value=$(wine reg query "$run_key" /v QuorBackdrop 2>/dev/null | tr -d '\r' | sed -n 's/^ *QuorBackdrop *REG_SZ *//p')
[[ "$value" == "$expected" ]] || fail "Run value is '$value', expected '$expected'"
echo "e2e: the Run value starts $expected"

wine "$exe" >"$work/second.log" 2>&1 &
second=$!
pids+=("$second")
waits_for 30 ended "$first" || fail "the older instance still runs beside the newer one"
wait "$first" || fail "the older instance ended with code $?"
grep -q "NetworkManager::Finalize" "$work/first.log" || fail "the older instance did not end in order"
python3 tests/windows/frame_ping.py 38183 60 >>"$work/ping-linux.log" 2>&1 || fail "the newer instance does not answer"
echo "e2e: a newer instance ended the older one in order and serves in its place"

wine taskkill /im quor-live-wallpaper.exe >"$work/taskkill.log" 2>&1 || fail "taskkill found no program"
waits_for 30 ended "$second" || fail "the program did not end on its exit request"
wait "$second" || fail "the program ended with code $? on its exit request"
grep -q "NetworkManager::Finalize" "$work/second.log" || fail "the program did not end in order"
echo "e2e: the program ends in order on its exit request"
echo "e2e: passed"
