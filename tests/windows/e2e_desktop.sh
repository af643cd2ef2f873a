#!/usr/bin/env bash
# End-to-end run of the Windows program's desktop layer under Wine, read back from the X screen,
# once for each shell layout (classic, and the one of Windows 11 24H2): a picture package set
# with "set_wallpaper" shows on the monitor, below the shell's icon view; a video package plays
# (its frames carry their number), pauses while a window covers the monitor and plays again
# when it goes.
#
#   WINEPREFIX=<prepared prefix> xvfb-run -a -s "-screen 0 1280x1024x24" \
#     tests/windows/e2e_desktop.sh [windows build folder]
#
# Needs root for unshare -n (the program serves the fixed port 38183). Wine has no desktop
# shell: the fake shell is started inside the program's own process (quor_windows_desktop_e2e
# .dll, "Launch"), since Wine shows a child window only when its top-level window belongs to
# the same process. The video is a Motion-JPEG AVI, which the program reads itself: Wine's
# Media Foundation would need GStreamer's plugins for other formats.
set -euo pipefail
source "$(dirname "$0")/e2e_common.sh"
: "${DISPLAY:?run under xvfb-run -a -s \"-screen 0 1280x1024x24\"}"
e2e_start e2e_desktop "${1:-}"

exe="$build/quor-live-wallpaper.exe"
helper="$build/tests/quor_windows_desktop_e2e.dll"
media=tests/windows/desktop_media.py
for file in "$exe" "$helper"; do [[ -f "$file" ]] || { echo "e2e_desktop: $file is missing" >&2; exit 1; }; done
# The window tree with owners, for a failure.
e2e_on_failure() { wine rundll32.exe "$(winepath -w "$helper"),Windows" >"$work/windows.log" 2>/dev/null; }

user=${USER:-$(id -un)}
vendor="$WINEPREFIX/drive_c/users/$user/AppData/Roaming/Tarvane Software"
packages="$vendor/Tarvane Quor Stable/Extensions"
frames=900
# Packages in the default packages folder: a picture of four coloured quarters and a video of
# numbered frames, both of the screen's shape.
package() {  # <key> <type> <file>
  mkdir -p "$packages/$1/1.0.0"
  cat >"$packages/$1/1.0.0/manifest.json" <<EOF
{"version": "1.0.0", "mod": {"payload": {"wallpaper": [{"id": "$1", "name": "$1",
 "dark": {"groups": [{"layers": [{"type": "$2", "resource": "$3"}]}]}}]}}}
EOF
  winepath -w "$packages/$1/1.0.0/$3"
}
helper_w=$(winepath -w "$helper")
exe_w=$(winepath -w "$exe")

for layout in classic 24h2; do
  rm -rf "$vendor"
  picture=$(package e2e-picture image quarters.png)
  python3 "$media" picture "$packages/e2e-picture/1.0.0/quarters.png"
  video=$(package e2e-video video numbered.avi)
  python3 "$media" video "$packages/e2e-video/1.0.0/numbered.avi" "$frames" 20

  log="$work/program-$layout.log"
  wine rundll32.exe "$helper_w,Launch" "$layout" "$exe_w" >"$log" 2>&1 &
  program=$!
  pids+=("$program")

  python3 "$media" set 38183 "$picture" >"$work/set-$layout.log" 2>&1 || fail "$layout: set_wallpaper of the picture"
  # Drawn once: the first drawing after the window is shown must reach the screen by itself.
  python3 "$media" picture-shown 10 >"$work/picture-$layout.log" 2>&1 ||
    fail "$layout: the picture is not on the screen: $(cat "$work/picture-$layout.log")"
  echo "e2e_desktop: $layout: the picture shows on the monitor, below the icon view"

  python3 "$media" set 38183 "$video" >>"$work/set-$layout.log" 2>&1 || fail "$layout: set_wallpaper of the video"
  python3 "$media" pauses 512 "$frames" wine rundll32.exe "$helper_w,Cover" >"$work/video-$layout.log" 2>&1 ||
    fail "$layout: the video"
  sed "s/^/e2e_desktop: $layout: /" "$work/video-$layout.log"

  wine taskkill /im quor-live-wallpaper.exe >/dev/null 2>&1 || fail "$layout: taskkill found no program"
  waits_for 30 ended "$program" || fail "$layout: the program did not end on its exit request"
  wait "$program" || fail "$layout: the program ended with code $?"
  grep -q "NetworkManager::Finalize" "$log" || fail "$layout: the program did not end in order"
  if grep -q "accept failed" "$log"; then fail "$layout: the listener closed at exit was reported as a failure"; fi
  [[ -z "$(ls -A "$vendor/Quor Live Wallpaper/Temp videos" 2>/dev/null)" ]] || fail "$layout: a kept video was left"
done
echo "e2e_desktop: passed"
