#!/usr/bin/env bash
# End-to-end run of the Windows program's tray under Wine on a desktop with a real tray:
# openbox and xfce4-panel, whose XEmbed tray Wine docks the icon into. The script finds the
# docked icon (an X window of Wine's explorer inside the panel), clicks it, walks the popup
# menu with the keyboard into "Wallpapers" > "Image" > the library's package and picks it:
# the running program then reports that wallpaper over 127.0.0.1:38183. A second click picks
# "Exit", which ends the program in order with code 0. Last, "--set" with a picture whose
# path lies outside the ANSI code page starts the program showing that very picture.
#
#   WINEPREFIX=<prepared prefix> xvfb-run -a -s "-screen 0 1280x1024x24" \
#     tests/windows/e2e_tray.sh [windows build folder]
#
# QUOR_TRAY_SCREENSHOT=<file.png> also saves the open menu, cropped to it (needs ffmpeg).
# Runs in a private network namespace (the program serves the fixed port 38183): needs root.
set -euo pipefail
source "$(dirname "$0")/e2e_common.sh"
: "${DISPLAY:?run on an X display, e.g. under xvfb-run}"
e2e_start e2e_tray "${1:-}"

exe="$build/quor-live-wallpaper.exe"
child="$build/tests/quor_windows_test_child.exe"
shell="$build/tests/quor_windows_fake_shell.exe"

# The running wallpaper as the program reports it to a peer ("get_wallpaper").
running_wallpaper() { timeout 15 python3 tests/windows/local_peer.py get_wallpaper; }
reports() {
  local value
  value=$(running_wallpaper) || return 1
  [[ "$value" == *"$1" ]]
}

# The desktop: a private session bus, openbox, and xfce4-panel with only its system tray
# along the top (the layout the Linux tests use).
export XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$XDG_CONFIG_HOME/xfce4/xfconf/xfce-perchannel-xml" "$XDG_CACHE_HOME"
mkdir -m 0700 "$XDG_RUNTIME_DIR"
cp tests/fixtures/desktop/xfce4-panel.xml "$XDG_CONFIG_HOME/xfce4/xfconf/xfce-perchannel-xml/"
export XDG_CURRENT_DESKTOP=openbox XDG_SESSION_TYPE=x11 NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory
exec 4< <(exec setsid dbus-daemon --session --nofork --nopidfile --address="unix:dir=$XDG_RUNTIME_DIR" \
            --print-address=1 2>"$work/dbus.log")
pids+=("$!")
read -r -t 10 address <&4 || fail "the session bus did not start"
export DBUS_SESSION_BUS_ADDRESS="$address"
setsid openbox --sm-disable >"$work/openbox.log" 2>&1 &
pids+=("$!")
setsid xfce4-panel --sm-client-disable >"$work/panel.log" 2>&1 &
pids+=("$!")
disown -a  # ended by the clean-up without a word from the shell
tray_up() {
  dbus-send --session --print-reply --reply-timeout=2000 --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.kde.StatusNotifierWatcher 2>/dev/null | grep -q "boolean true"
}
waits_for 30 tray_up || fail "the panel's tray did not come up"
panel=$(xdotool search --onlyvisible --class xfce4-panel | head -n 1)
[[ -n "$panel" ]] || fail "no panel window"

# Wine has no desktop shell: the stand-in's. Its desktop window covers the screen, which
# makes it a full-screen window that openbox keeps above the panel while it has the focus.
wine "$shell" 24h2 >"$work/shell.log" 2>&1 &
pids+=("$!")
wine "$child" window Progman || fail "the stand-in shell did not start"

# The library: one picture package in the sibling application's extensions folder (the
# default place); not a first run (no balloon, no Run value).
user=${USER:-$(id -un)}
roaming="$WINEPREFIX/drive_c/users/$user/AppData/Roaming"
rm -rf "$roaming/Tarvane Software"
package="$roaming/Tarvane Software/Tarvane Quor Stable/Extensions/e2e-tray/1.0.0"
data="$roaming/Tarvane Software/Quor Live Wallpaper"
mkdir -p "$package" "$data"
cat >"$package/manifest.json" <<'EOF'
{"version": "1.0.0", "mod": {"payload": {"wallpaper": [{"id": "quor-e2e-sunrise", "name": "Sunrise Tray",
 "dark": {"groups": [{"layers": [{"type": "image", "resource": "sunrise.png"}]}]}}]}}}
EOF
write_png() {
  python3 - "$1" <<'EOF'
import struct, sys, zlib
width, height = 64, 48
rows = b"".join(b"\0" + b"".join(bytes((x * 4, y * 5, 160)) for x in range(width)) for y in range(height))
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
with open(sys.argv[1], "wb") as out:
    out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
              + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
EOF
}
write_png "$package/sunrise.png"
printf '{"startedBefore": true, "version": 1}\n' >"$data/settings.json"

wine "$exe" >"$work/program.log" 2>&1 &
program=$!
pids+=("$program")
waits_for 60 reports "" || fail "the program does not answer on 127.0.0.1:38183"

# The docked icon: a small window of Wine's explorer inside the panel's bar.
icon_area() {
  xwininfo -root -tree | awk '/"explorer.exe"/ {
      split($(NF-1), size, "x"); split(size[2], h, "+"); split($NF, at, "+")
      if (size[1] >= 8 && size[1] <= 64 && h[1] >= 8 && h[1] <= 64 && at[3] < 40) { print size[1], h[1], at[2], at[3]; exit }
    }'
}
docked() { [[ -n "$(icon_area)" ]]; }
waits_for 30 docked || fail "the icon was not docked into the panel's tray"
read -r icon_w icon_h icon_x icon_y <<<"$(icon_area)"
echo "e2e_tray: the icon sits in the panel's tray at ${icon_x},${icon_y} (${icon_w}x${icon_h})"

menus() { xdotool search --onlyvisible --class quor-live-wallpaper 2>/dev/null || true; }
menus_open() { (($(menus | wc -l) >= $1)); }
open_menu() {
  # The panel takes the focus from the full-screen stand-in, so it shows above it.
  xdotool windowfocus "$panel" 2>/dev/null || true
  sleep 0.5
  xdotool mousemove $((icon_x + icon_w / 2)) $((icon_y + icon_h / 2)) click 1
  waits_for 10 menus_open 1 || fail "a click on the icon opened no menu"
  # Away from the icon (its tooltip) and the menu (the pointer would pick its entries).
  xdotool mousemove 0 $(($(xdpyinfo | awk '/dimensions:/ {split($2, d, "x"); print d[2]}') - 1))
  # Wine's menus take keys through the X focus: the menu's own window.
  xdotool windowfocus "$(menus | head -n 1)"
  sleep 0.3
}
keys() {
  local key
  for key in "$@"; do
    xdotool key "$key"
    sleep 0.4
  done
}

open_menu
echo "e2e_tray: a click on the icon opens the menu"
# "Active wallpaper: Not set", "Wallpapers" (its first entry: "Image"), the package.
keys Down Down Right Right
waits_for 5 menus_open 3 || fail "the menu did not open Wallpapers > Image"
if [[ -n "${QUOR_TRAY_SCREENSHOT:-}" ]]; then
  # The menus and the icon, with a margin.
  bounds=$(
    { for window in $(menus); do
        { xwininfo -id "$window" 2>/dev/null || true; } |
          awk '/Absolute upper-left X/ {x=$NF} /Absolute upper-left Y/ {y=$NF} /Width:/ {w=$NF} /Height:/ {print x, y, w, $NF}'
      done
      echo "$icon_x $icon_y $icon_w $icon_h"; } |
      awk 'NR == 1 {l = $1; t = $2; r = $1 + $3; b = $2 + $4}
           {if ($1 < l) l = $1; if ($2 < t) t = $2; if ($1 + $3 > r) r = $1 + $3; if ($2 + $4 > b) b = $2 + $4}
           END {print l, t, r, b}')
  read -r left top right bottom <<<"$bounds"
  left=$((left > 8 ? left - 8 : 0)) top=$((top > 8 ? top - 8 : 0))
  width=$(xdpyinfo | awk '/dimensions:/ {split($2, d, "x"); print d[1]}')
  right=$((right + 8 < width ? right + 8 : width)) bottom=$((bottom + 8))
  ffmpeg -loglevel error -y -f x11grab -video_size $((right - left))x$((bottom - top)) \
    -i "$DISPLAY+$left,$top" -frames:v 1 "$QUOR_TRAY_SCREENSHOT" || fail "no screenshot"
  echo "e2e_tray: the open menu saved as $QUOR_TRAY_SCREENSHOT"
fi
keys Return
waits_for 20 reports 'e2e-tray\1.0.0\sunrise.png' || fail "the wallpaper picked in the menu is not running"
echo "e2e_tray: the menu lists the library; the package picked there is the running wallpaper"

open_menu
keys Up Return  # the last entry: "Exit"
waits_for 30 ended "$program" || fail "the program did not end after Exit"
wait "$program" || fail "the program ended with code $? after Exit"
grep -q "NetworkManager::Finalize" "$work/program.log" || fail "the program did not end in order after Exit"
echo "e2e_tray: Exit in the tray menu ends the program in order with code 0"

# A picture named outside the ANSI code page: the command line reaches the program whole.
own="$WINEPREFIX/drive_c/e2e-tray-$$/Morgenr$(printf '\xc3\xb6')te $(printf '\xe2\x88\x91')"
mkdir -p "$own"
write_png "$own/sunrise $(printf '\xe2\x88\x91').png"
wine "$exe" --set "$(winepath -w "$own/sunrise $(printf '\xe2\x88\x91').png")" >"$work/set.log" 2>&1 &
pids+=("$!")
# Kept as one of the user's own wallpapers, under the picture's name.
waits_for 60 reports "Own wallpapers\\sunrise $(printf '\xe2\x88\x91')\\1\\wallpaper.png" ||
  fail "--set with a non-ANSI path: running '$(running_wallpaper || true)'"
rm -rf "$own"
echo "e2e_tray: --set with a path outside the ANSI code page shows that picture"
echo "e2e_tray: passed"
