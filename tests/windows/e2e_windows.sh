#!/usr/bin/env bash
# End-to-end run of the Windows program's windows under Wine, in a private network namespace
# (the program serves the fixed port 38183):
#  1. a live wallpaper of the library whose runner is the tests' own stand-in
#     (quor_windows_test_runner.exe: a "KKTessaryKK" window speaking the local protocol) is
#     set; the runner hands over its configuration definition and values;
#  2. the configurator is opened from the tray menu as a user opens it, a check box in it is
#     clicked on screen (xdotool), and the change reaches the runner as "config_update";
#  3. a second live wallpaper, whose runner version is not on disk, is set: the runner is
#     downloaded from a loopback HTTPS server (slowed down) with the download window on
#     screen, passes the signature check (signed here with osslsigncode, its signer pinned
#     through QUOR_RUNNER_SIGNER_THUMBPRINT, the server's authority in QUOR_EXTRA_CA_FILE),
#     is kept and started.
# With QUOR_SCREENSHOT_DIR set, the configurator and the download window are photographed
# there (windows-configurator.png, windows-download.png) with the Linux build's
# quor-screenshot (QUOR_SCREENSHOT_TOOL, else the first build*/tools/screenshot/ found).
#
#   WINEPREFIX=<prepared prefix> xvfb-run -a -s "-screen 0 1280x1024x24" \
#     tests/windows/e2e_windows.sh [windows build folder]
#
# Needs root for unshare -n, openbox for window frames (optional), xdotool, osslsigncode.
# For a look at a failure: QUOR_E2E_KEEP=<folder> keeps the logs, QUOR_E2E_WINEDEBUG sets the
# program's WINEDEBUG, QUOR_E2E_DEBUG=1 also photographs the tray menu.
set -euo pipefail
source "$(dirname "$0")/e2e_common.sh"
: "${DISPLAY:?run under an X server (xvfb-run)}"
e2e_start e2e_windows "${1:-}"

exe="$build/quor-live-wallpaper.exe"
runner="$build/tests/quor_windows_test_runner.exe"
shell="$build/tests/quor_windows_fake_shell.exe"
child="$build/tests/quor_windows_test_child.exe"
for file in "$exe" "$runner" "$shell" "$child"; do [[ -f "$file" ]] || { echo "e2e_windows: $file is missing" >&2; exit 1; }; done
shots=${QUOR_SCREENSHOT_DIR:-}
tool=${QUOR_SCREENSHOT_TOOL:-$(ls build*/tools/screenshot/quor-screenshot 2>/dev/null | head -1 || true)}
https_port=38443  # the namespace is private: a fixed port is free
visible() { xdotool search --onlyvisible --name "$1" >/dev/null 2>&1; }
shoot() {
  [[ -n "$shots" ]] || return 0
  if [[ -z "$tool" || ! -x "$tool" ]]; then
    echo "e2e_windows: no quor-screenshot (QUOR_SCREENSHOT_TOOL): $1 not taken" >&2
    return 0
  fi
  mkdir -p "$shots"
  "$tool" "$shots/$1" || fail "the screenshot $1 failed"
  echo "e2e_windows: $shots/$1"
}

user=${USER:-$(id -un)}
roaming="$WINEPREFIX/drive_c/users/$user/AppData/Roaming/Tarvane Software"
data="$roaming/Quor Live Wallpaper"
library="$roaming/Tarvane Quor Stable/Extensions"
rm -rf "$roaming"
mkdir -p "$library"

# The signed runner the server hands out, and its signer's thumbprint.
openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -subj "/CN=Quor e2e runner publisher" \
  -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" \
  -keyout "$work/publisher.key" -out "$work/publisher.pem" 2>/dev/null
x86_64-w64-mingw32-strip -o "$work/runner-unsigned.exe" "$runner"
osslsigncode sign -certs "$work/publisher.pem" -key "$work/publisher.key" -h sha256 -n "Quor e2e runner" \
  -in "$work/runner-unsigned.exe" -out "$work/runner.exe" >/dev/null
signer=$(openssl x509 -in "$work/publisher.pem" -outform DER | sha1sum | cut -d' ' -f1)

# The loopback HTTPS server: its own authority, and the runner sent slowly enough (about
# eight seconds) that its window can be seen.
openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -subj "/CN=Quor e2e CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -sha256 -subj "/CN=localhost" -keyout "$work/server.key" \
  -out "$work/server.csr" 2>/dev/null
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n' >"$work/server.ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 2 \
  -sha256 -extfile "$work/server.ext" -out "$work/server.pem" 2>/dev/null
python3 - "$https_port" "$work" >"$work/https.log" 2>&1 <<'EOF' &
import http.server, os, ssl, sys, time
port, folder = int(sys.argv[1]), sys.argv[2]
body = open(os.path.join(folder, "runner.exe"), "rb").read()
piece = max(4096, len(body) // 160)  # 160 pieces, 50 ms apart
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        if self.path != "/runner.exe":
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        for start in range(0, len(body), piece):
            self.wfile.write(body[start:start + piece])
            self.wfile.flush()
            time.sleep(0.05)
        print("served", self.path, flush=True)
server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.minimum_version = ssl.TLSVersion.TLSv1_2
context.load_cert_chain(os.path.join(folder, "server.pem"), os.path.join(folder, "server.key"))
server.socket = context.wrap_socket(server.socket, server_side=True)
print("serving", flush=True)
server.serve_forever()
EOF
pids+=("$!")

# Two live wallpapers. The first one's runner version is on disk (the stand-in); the
# second one's is not, and is downloaded.
definition='{"definition": [
  {"type": "section", "name": "look", "label": "Look", "children": [
    {"type": "boolean", "name": "stars", "label": "Show stars", "description": "Little lights in the sky"},
    {"type": "range", "name": "speed", "label": "Speed", "min": 0, "max": 100, "step": 5, "value": 30},
    {"type": "colour", "name": "tint", "label": "Tint"},
    {"type": "select", "name": "mood", "label": "Mood", "options": ["Calm", "Lively", "Stormy"], "value": "Calm"}]},
  {"type": "section", "name": "text", "label": "Text", "children": [
    {"type": "string", "name": "greeting", "label": "Greeting", "value": "Hello"},
    {"type": "folder", "name": "pictures", "label": "Pictures", "description": "Where the slides come from"}]}],
  "values": {"look": {"stars": false, "speed": 30.0, "tint": -16744193, "mood": "Calm"}, "text": {"greeting": "Hello"}}}'
package() {  # <folder> <id> <name> <runner version>
  mkdir -p "$library/$1/1.0.0/game"
  printf '%s' "$definition" >"$library/$1/1.0.0/game/$1.win"
  cat >"$library/$1/1.0.0/manifest.json" <<EOF
{"version": "1.0.0", "mod": {"payload": {"wallpaper": [{"id": "$2", "name": "$3",
  "dark": {"groups": [{"layers": [{"type": "live", "unx": "game/$1.win",
    "runner": {"version": "$4", "download_url": {"win": "https://localhost:$https_port/runner.exe"}}}]}]},
  "light": {"groups": [{"layers": [{"type": "live", "unx": "game/$1.win",
    "runner": {"version": "$4", "download_url": {"win": "https://localhost:$https_port/runner.exe"}}}]}]}}]}}}
EOF
}
package evening quor-e2e-evening "Evening Sky" e2e-here
package morning quor-e2e-morning "Morning Sky" e2e-fetched
mkdir -p "$data/Runners/e2e-here"
cp "$runner" "$data/Runners/e2e-here/lw-runner.exe"
first_frames="$library/evening/1.0.0/game/evening.win.frames"
second_frames="$library/morning/1.0.0/game/morning.win.frames"

# Wine has no desktop shell: the desktop tests' stand-in plays it.
wine "$shell" classic >"$work/shell.log" 2>&1 &
pids+=("$!")
wine "$child" window Progman || fail "the stand-in shell did not start"
sleep 1

WINEDEBUG=${QUOR_E2E_WINEDEBUG:--all} QUOR_EXTRA_CA_FILE=$(winepath -w "$work/ca.pem") QUOR_RUNNER_SIGNER_THUMBPRINT=$signer \
  wine "$exe" >"$work/program.log" 2>&1 &
program=$!
pids+=("$program")
python3 tests/windows/frame_ping.py 38183 60 >"$work/ping.log" 2>&1 || fail "the program does not answer"
# A window manager, so the windows have their frames as users see them; started once the
# program has found the stand-in shell's windows, whose order a window manager may change.
if command -v openbox >/dev/null; then
  openbox >"$work/openbox.log" 2>&1 &
  pids+=("$!")
fi

# 1. The first wallpaper, with the stand-in as its runner.
wine "$exe" --set "$(winepath -w "$library/evening/1.0.0/game/evening.win")" >"$work/set-first.log" 2>&1 ||
  fail "--set of the first wallpaper failed"
waits_for 30 grep -q '"connected"' "$first_frames" 2>/dev/null || fail "the stand-in runner did not connect"
waits_for 20 grep -q "new config" "$work/program.log" || fail "the program did not take the runner's values"
echo "e2e_windows: the stand-in runner runs the first wallpaper and handed over its configuration"

# 2. The configurator, from the tray menu: the icon's click, then the first item's submenu
#    ("Active wallpaper: ...") and its first command, "Configure parameters".
title="Tarvane Quor Live Wallpaper Configurator"
opened=
for attempt in 1 2 3; do
  # The menu opens at the pointer. Its first item opens its submenu when the pointer rests
  # on it; the submenu's first item is then clicked.
  xdotool mousemove 100 100
  wine "$runner" -tray-click || fail "the program's hidden window was not found"
  if waits_for 5 wine "$runner" -menus >/dev/null 2>&1; then
    read -r left top right bottom <<<"$(wine "$runner" -menus | tail -1 | tr -d '\r')"
    xdotool mousemove $((left + 40)) $((top + 12))
    sleep 1
    [[ -n "${QUOR_E2E_DEBUG:-}" ]] && shoot "debug-menu-$attempt.png"
    read -r left top right bottom <<<"$(wine "$runner" -menus | tail -1 | tr -d '\r')"
    xdotool mousemove $((left + 40)) $((top + 12)) sleep 0.5 click 1
  fi
  if waits_for 10 visible "$title"; then opened=1; break; fi
  xdotool key Escape Escape Escape 2>/dev/null || true
done
[[ -n "$opened" ]] || fail "the configurator did not open from the tray menu"
echo "e2e_windows: the tray menu's \"Configure parameters\" shows the configurator"

# Out from under the tray's first-run notice, for the picture.
xdotool search --onlyvisible --name "$title" windowmove 380 120 >/dev/null 2>&1 || true
sleep 0.5
# The check box "Show stars" is row 1 (row 0 is the heading "Look").
where=$(wine "$runner" -locate QuorLWConfigClass 1001 | tr -d '\r') || fail "the check box is not on screen"
read -r x y <<<"$where"
xdotool mousemove "$x" "$y" click 1
waits_for 15 grep -q '"config_update".*"stars":true' "$first_frames" ||
  fail "clicking the check box did not reach the runner"
echo "e2e_windows: a click on the configurator's check box reached the runner as config_update"
xdotool mousemove 1270 1010
sleep 1.5
shoot windows-configurator.png
grep -q '"stars": true' "$data/settings.json" || fail "the change was not saved"

# 3. The second wallpaper's runner is downloaded, with the download window on screen.
wine "$exe" --set "$(winepath -w "$library/morning/1.0.0/game/morning.win")" >"$work/set-second.log" 2>&1 ||
  fail "--set of the second wallpaper failed"
waits_for 20 visible "^Quor Live Wallpaper$" || fail "the download window did not show"
echo "e2e_windows: the download window shows while the runner downloads"
xdotool search --onlyvisible --name "^Quor Live Wallpaper$" windowmove 380 300 >/dev/null 2>&1 || true
sleep 2.5  # some progress
shoot windows-download.png
waits_for 60 grep -q '"connected"' "$second_frames" 2>/dev/null || fail "the downloaded runner did not start"
[[ -f "$data/Runners/e2e-fetched/lw-runner.exe" ]] || fail "the downloaded runner was not kept"
waits_for 10 bash -c '! xdotool search --onlyvisible --name "^Quor Live Wallpaper$" >/dev/null 2>&1' ||
  fail "the download window stayed after the download"
grep -q "served /runner.exe" "$work/https.log" || fail "the server did not serve the runner"
echo "e2e_windows: the downloaded runner passed its signature check, was kept and runs; the window went"

wine taskkill /im quor-live-wallpaper.exe >"$work/taskkill.log" 2>&1 || fail "taskkill found no program"
waits_for 30 bash -c "[[ ! -e /proc/$program ]] || grep -q '^State:.*Z' /proc/$program/status" ||
  fail "the program did not end on its exit request"
echo "e2e_windows: passed"
