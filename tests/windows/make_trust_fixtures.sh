#!/usr/bin/env bash
# Makes the signed executables the Windows trust tests check, into the folder given
# (default: a new temporary one), and prints that folder. Run on the build machine before
# the Windows tests; they find the folder through QUOR_TRUST_FIXTURES.
#   pinned.exe    signed by the pinned publisher (pinned.sha1: its thumbprint, hex)
#   pinned.crt    that publisher's self-issued certificate (DER)
#   other.exe     signed by another publisher
#   unsigned.exe  no signature
#   tampered.exe  pinned.exe with one byte of its code changed after signing
set -euo pipefail
out=${1:-$(mktemp -d)}
mkdir -p "$out"
cd "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

printf 'int main(void) { return 7; }\n' >"$work/runner.c"
x86_64-w64-mingw32-gcc -O1 -s -o unsigned.exe "$work/runner.c"

for who in pinned other; do
  openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 30 -subj "/CN=Quor test publisher $who" \
    -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" \
    -keyout "$work/$who.key" -out "$work/$who.pem" 2>/dev/null
  rm -f "$who.exe"
  osslsigncode sign -certs "$work/$who.pem" -key "$work/$who.key" -h sha256 -n "Quor test runner" \
    -in unsigned.exe -out "$who.exe" >/dev/null
done
openssl x509 -in "$work/pinned.pem" -outform DER -out pinned.crt
sha1sum pinned.crt | cut -d' ' -f1 >pinned.sha1

# One byte of the first section (the code), well inside the signed range.
cp pinned.exe tampered.exe
header=$(od -An -tu4 -j 60 -N 4 tampered.exe | tr -d ' ')
optional=$(od -An -tu2 -j $((header + 20)) -N 2 tampered.exe | tr -d ' ')
section=$((header + 24 + optional))
raw=$(od -An -tu4 -j $((section + 20)) -N 4 tampered.exe | tr -d ' ')
byte=$(od -An -tu1 -j $((raw + 16)) -N 1 tampered.exe | tr -d ' ')
printf "$(printf '\\%03o' $(((byte + 1) % 256)))" | dd of=tampered.exe bs=1 seek=$((raw + 16)) conv=notrunc 2>/dev/null
echo "$out"
