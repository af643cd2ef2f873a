#!/usr/bin/env bash
# Windows benchmarks under Wine, as ratios measured in one run:
#   1. a video frame drawn (decoded, scaled, drawn into the fake shell's worker) against the
#      same frame decoded alone (quor_windows_frame_bench);
#   2. the program's processor time while it plays a video with its monitor covered by a
#      window, against the same with the monitor visible (the aim on Linux is 0.05 or less).
#
#   WINEPREFIX=<prepared prefix> bench/windows/run.sh [windows build folder]
#
# Builds what it runs in the build folder (made by scripts/build-windows); needs root for
# unshare -n (the program serves the fixed port 38183) and an X server (started with xvfb-run
# when DISPLAY is not set).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(realpath "${1:-${QUOR_WINDOWS_BUILD_DIR:-build-windows}}")
: "${WINEPREFIX:?set WINEPREFIX to a prefix made with wineboot -i}"
export WINEDEBUG=-all

if [[ -z "${QUOR_BENCH_NAMESPACE:-}" ]]; then
  cmake --build "$build" -j "${QUOR_JOBS:-2}" --target quor_windows_frame_bench quor_windows_desktop_e2e \
    quor-live-wallpaper >/dev/null
  if [[ -z "${DISPLAY:-}" ]]; then exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" "$build"; fi
  wineserver -k 2>/dev/null || true
  wineserver -w
  QUOR_BENCH_NAMESPACE=1 exec unshare -n "$0" "$build"
fi
ip link set lo up

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wineserver -k 2>/dev/null || true
}
trap cleanup EXIT

echo "== a video frame drawn against decoded alone"
wine "$build/quor_windows_frame_bench.exe" 2>/dev/null | grep -v '^$'

echo "== the program's processor time playing a video: covered against visible"
media=tests/windows/desktop_media.py
helper_w=$(winepath -w "$build/tests/quor_windows_desktop_e2e.dll")
user=${USER:-$(id -un)}
vendor="$WINEPREFIX/drive_c/users/$user/AppData/Roaming/Tarvane Software"
rm -rf "$vendor"
folder="$vendor/Tarvane Quor Stable/Extensions/bench-video/1.0.0"
mkdir -p "$folder"
cat >"$folder/manifest.json" <<'EOF'
{"version": "1.0.0", "mod": {"payload": {"wallpaper": [{"id": "bench-video", "name": "bench-video",
 "dark": {"groups": [{"layers": [{"type": "video", "resource": "numbered.avi"}]}]}}]}}}
EOF
python3 "$media" video "$folder/numbered.avi" 100 20  # 5 s, then the kept file loops

wine rundll32.exe "$helper_w,Launch" classic "$(winepath -w "$build/quor-live-wallpaper.exe")" >/dev/null 2>&1 &
launcher=$!
pids+=("$launcher")
python3 "$media" set 38183 "$(winepath -w "$folder/numbered.avi")" >/dev/null || { echo "run.sh: the video was not set"; exit 1; }
# Wine starts a process detached from its parent: ours is the one in this network namespace.
ours() {
  local pid
  for pid in $(pgrep -f 'quor-live-wallpaper\.exe' || true); do
    # The program itself (its first word), not the launcher that names it.
    [[ "$(tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | head -1)" == *quor-live-wallpaper.exe ]] || continue
    [[ "$(readlink "/proc/$pid/ns/net" 2>/dev/null)" == "$(readlink /proc/self/ns/net)" ]] && { echo "$pid"; return; }
  done
}
program=""
for _ in $(seq 50); do
  program=$(ours)
  [[ -n "$program" ]] && break
  sleep 0.2
done
[[ -n "$program" ]] || { echo "run.sh: the program's process was not found"; exit 1; }
ticks() { awk '{ print $14 + $15 }' "/proc/$program/stat"; }
# Processor seconds over a fixed wall time.
busy() {
  local start end
  start=$(ticks)
  sleep "$1"
  end=$(ticks)
  echo "$(( end - start ))"
}
seconds=10
hz=$(getconf CLK_TCK)
sleep 10  # the first pass is over: the kept file loops
visible=$(busy "$seconds")
wine rundll32.exe "$helper_w,Cover" 40000 >/dev/null 2>&1 &
pids+=("$!")
sleep 8  # the window shows and the program looks again within 60 frames
covered=$(busy "$seconds")
awk -v v="$visible" -v c="$covered" -v hz="$hz" -v s="$seconds" 'BEGIN {
  printf "visible: %.1f %% of a core; covered: %.1f %% of a core (over %d s each)\n", 100 * v / hz / s, 100 * c / hz / s, s
  printf "ratio covered/visible: %.3f\n", (v > 0 ? c / v : 0)
}'
wine taskkill /im quor-live-wallpaper.exe >/dev/null 2>&1 || true
wait "$launcher" 2>/dev/null || true
