#!/usr/bin/env bash
# The Windows delivery under Wine: the shipped program carries no debug information, and its
# kept debug file (named by the program's debug link) still symbolises its addresses; the
# installer installs silently (/S) into Program Files with a Start menu entry; the installed
# program runs and sets its Run value; the silent uninstaller ends the running program and
# leaves neither files, nor the entry, nor the Run value "QuorBackdrop".
#
#   WINEPREFIX=<prepared prefix> tests/windows/installer.sh [windows build folder]
#
# scripts/test runs it in its "windows" step, under xvfb-run, after scripts/build-windows made
# the installer. Needs root for unshare -n (the installed program serves the fixed port).
set -euo pipefail
source "$(dirname "$0")/e2e_common.sh"
e2e_start installer "${1:-}"
# Shortcuts made under Wine would otherwise also land in this machine's own menus.
export WINEDLLOVERRIDES="winemenubuilder.exe=d"

exe="$build/quor-live-wallpaper.exe"
debug="$build/quor-live-wallpaper.debug"
installer=$(ls "$build"/quor-live-wallpaper-*-setup.exe 2>/dev/null | tail -n 1)
[[ -f "$installer" ]] || fail "no installer in $build: run scripts/build-windows"

# ---- the program and its kept debug information
objdump=x86_64-w64-mingw32-objdump
if "$objdump" -h "$exe" | grep -q '\.debug_'; then fail "the program still carries debug sections"; fi
[[ "$("$objdump" -s -j .gnu_debuglink "$exe" | grep -c 'quor-live-wal')" -ge 1 ]] ||
  fail "the program names no debug file"
"$objdump" -h "$debug" | grep -q '\.debug_info' || fail "the kept debug file holds no debug information"
# The same code at the same addresses in both, so an address from a crash report (image base
# plus offset) is looked up in the kept file.
text() { "$objdump" -h "$1" | awk '$2 == ".text" { print $3, $4 }'; }
[[ "$(text "$exe")" == "$(text "$debug")" ]] || fail "the program's code is not where the debug file has it"
main=$(x86_64-w64-mingw32-nm "$debug" | awk '$3 == "main" { print $1 }')
[[ -n "$main" ]] || fail "the debug file has no symbol main"
where=$(x86_64-w64-mingw32-addr2line -f -e "$debug" "0x$main")
[[ "$where" == main*main.cpp:* ]] || fail "0x$main symbolised as '$where', expected main in main.cpp"
echo "installer: the program is stripped ($(stat -c %s "$exe") bytes); its debug file gives $(echo $where)"

# ---- silent install
folder="$WINEPREFIX/drive_c/Program Files/Quor Live Wallpaper"
menu="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Tarvane Quor Live Wallpaper"
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\QuorLiveWallpaper'
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
timeout 120 wine "$installer" /S >"$work/install.log" 2>&1 || fail "the silent install ended with code $?"
[[ -f "$folder/quor-live-wallpaper.exe" ]] || fail "no program in $folder"
cmp -s "$folder/quor-live-wallpaper.exe" "$exe" || fail "the installed program is not the one built"
[[ -f "$folder/Uninstall.exe" ]] || fail "no uninstaller in $folder"
[[ ! -e "$folder/quor-live-wallpaper.debug" ]] || fail "the debug file was shipped"
[[ -f "$menu/Quor Live Wallpaper.lnk" ]] || fail "no Start menu entry in $menu: $(ls "$menu" 2>&1)"
# A shortcut holds its target's path (as UTF-16 or ANSI text).
LC_ALL=C tr -d '\0' <"$menu/Quor Live Wallpaper.lnk" | grep -qa 'Quor Live Wallpaper\\quor-live-wallpaper.exe' ||
  fail "the Start menu entry does not start the installed program"
wine reg query "$uninstall_key" /v UninstallString >/dev/null 2>&1 || fail "no entry in the system's list of programs"
echo "installer: installed silently with a Start menu entry"

# ---- the installed program, first run: it sets its Run value
user=${USER:-$(id -un)}
rm -rf "$WINEPREFIX/drive_c/users/$user/AppData/Roaming/Tarvane Software"
wine reg delete "$run_key" /v QuorBackdrop /f >/dev/null 2>&1 || true
shell="$build/tests/quor_windows_fake_shell.exe"
wine "$shell" classic >"$work/shell.log" 2>&1 &
pids+=("$!")
wine "$build/tests/quor_windows_test_child.exe" window Progman || fail "the stand-in shell did not start"
wine "$folder/quor-live-wallpaper.exe" >"$work/program.log" 2>&1 &
program=$!
pids+=("$program")
python3 tests/windows/frame_ping.py 38183 60 >"$work/ping.log" 2>&1 || fail "the installed program does not answer"
run_value() { wine reg query "$run_key" /v QuorBackdrop 2>/dev/null | tr -d '\r' | sed -n 's/^ *QuorBackdrop *REG_SZ *//p'; }
[[ "$(run_value)" == *'Quor Live Wallpaper\quor-live-wallpaper.exe"' ]] ||
  fail "the Run value is '$(run_value)', not the installed program"
echo "installer: the installed program runs and starts with Windows"

# ---- silent uninstall while it runs. The uninstaller runs on from a copy of itself, so the
# end is seen from what it removes.
wine "$folder/Uninstall.exe" /S >"$work/uninstall.log" 2>&1 || fail "the silent uninstall ended with code $?"
gone() { [[ ! -e "$folder" && ! -e "$menu" ]] && ! wine reg query "$uninstall_key" >/dev/null 2>&1; }
waits_for 60 gone || fail "the uninstaller left $(ls -A "$folder" "$menu" 2>&1 | tr '\n' ' ')"
waits_for 30 ended "$program" || fail "the program still runs after the uninstall"
grep -q "NetworkManager::Finalize" "$work/program.log" || fail "the uninstaller did not end the program in order"
[[ -z "$(run_value)" ]] || fail "the Run value is still '$(run_value)'"
echo "installer: uninstalled silently: the program ended in order, files, entry and Run value gone"
echo "installer: passed"
