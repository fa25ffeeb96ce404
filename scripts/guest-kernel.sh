#!/usr/bin/env bash
# Fetches the Debian kernel the guest suites boot, once, into a cache kept between runs:
#   $QEL_GUEST_CACHE (default ~/.cache/qelprv/guest)/<version>/vmlinux   the uncompressed kernel
#   .../<version>/modules/*.ko   the USB host and USB serial modules (xHCI, usbserial, ftdi_sio)
# and prints that directory. QEMU boots the uncompressed vmlinux directly through its PVH note,
# much faster under TCG than the compressed image. The 16550 driver (8250) is built in.
#   QEL_GUEST_KERNEL=linux-image-6.1.0-NN-amd64   take this package instead of the newest one
# Exit 0 with the directory on standard output; otherwise 1 with one line saying why.
set -euo pipefail

cache=${QEL_GUEST_CACHE:-${HOME:-/root}/.cache/qelprv/guest}
mkdir -p "$cache"
modules_wanted=(usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio)

fail() { echo "guest-kernel: $*" >&2; exit 1; }

package=${QEL_GUEST_KERNEL:-}
if [ -z "$package" ]; then
  # A kernel already in the cache serves; otherwise the newest versioned package apt knows.
  for dir in "$cache"/linux-image-*; do
    if [ -s "$dir/vmlinux" ] && [ -f "$dir/done" ]; then
      echo "$dir"
      exit 0
    fi
  done
  package=$(apt-cache search --names-only '^linux-image-6\.1\.0-[0-9]+-amd64$' 2>/dev/null |
    awk '{print $1}' | sort -V | tail -n 1)
  [ -n "$package" ] || fail "apt knows no linux-image-6.1.0-*-amd64 package (apt-get update?)"
fi
case "$package" in
  linux-image-[0-9]*-amd64) ;;
  *) fail "'$package' is no versioned linux-image-*-amd64 package" ;;
esac
out="$cache/$package"
if [ -s "$out/vmlinux" ] && [ -f "$out/done" ]; then
  echo "$out"
  exit 0
fi

command -v dpkg-deb >/dev/null || fail "dpkg-deb is missing"
command -v xz >/dev/null || fail "xz is missing (package xz-utils)"
work=$(mktemp -d "$cache/.work.XXXXXX")
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get download -qq "$package" >/dev/null 2>&1) ||
  fail "apt-get download $package failed (no network or no such package)"
deb=$(ls "$work"/*.deb)
dpkg-deb -x "$deb" "$work/root"
vmlinuz=$(ls "$work"/root/boot/vmlinuz-* | head -n 1)
[ -f "$vmlinuz" ] || fail "$package holds no /boot/vmlinuz-*"

# The compressed image carries the kernel as an xz stream: find its magic and unpack from there.
offset=$(grep -abo $'\xfd7zXZ\x00' "$vmlinuz" | head -n 1 | cut -d: -f1 || true)
[ -n "$offset" ] || fail "no xz payload in $vmlinuz"
tail -c +"$((offset + 1))" "$vmlinuz" | xz -dc --single-stream >"$work/vmlinux" 2>/dev/null || true
file_type=$(head -c 4 "$work/vmlinux" | od -An -c | tr -d ' ')
[ "$file_type" = '177ELF' ] || fail "the payload of $vmlinuz is no ELF kernel"

mkdir -p "$work/modules"
for m in "${modules_wanted[@]}"; do
  found=$(find "$work/root/lib/modules" \( -name "$m.ko" -o -name "$m.ko.xz" \) | head -n 1)
  [ -n "$found" ] || fail "$package has no module $m"
  case "$found" in
    *.xz) xz -dc "$found" >"$work/modules/$m.ko" ;;
    *) cp "$found" "$work/modules/$m.ko" ;;
  esac
done

rm -rf "$out"
mkdir -p "$out"
mv "$work/vmlinux" "$work/modules" "$out/"
touch "$out/done"
echo "$out"
