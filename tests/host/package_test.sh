#!/usr/bin/env bash
# Builds the package of this build tree with CPack, unpacks it in a fresh folder and runs
# qelhost from there: the Linux TGZ natively, the Windows ZIPs under Wine. Without WINE_RUN a
# Windows ZIP's contents are checked (files, and each program's architecture), and nothing runs.
#   package_test.sh CPACK BUILD_DIR linux [deb]
#     with "deb" also the Debian package: unpacked into a scratch root and run from there, its
#     layout and man pages checked, and lintian on it (no error, no hardening tag) where lintian
#     is installed
#   package_test.sh CPACK BUILD_DIR win32|win64 [WINE_RUN]
set -euo pipefail
cpack=${1:?cpack}
build=${2:?build folder}
kind=${3:?linux, win32 or win64}
wine_run=${4:-}
deb=0
if [ "$kind" = linux ] && [ "$wine_run" = deb ]; then deb=1; wine_run=""; fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

"$cpack" --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack"; }
mkdir "$work/unpacked"
case "$kind" in
  linux)
    archive=$(ls "$work"/pkg/qelprv-*-linux-*.tar.gz)
    tar -xzf "$archive" -C "$work/unpacked" ;;
  win32|win64)
    archive=$(ls "$work"/pkg/qelprv-*-"$kind".zip)
    unzip -q "$archive" -d "$work/unpacked" ;;
  *) fail "unknown kind $kind" ;;
esac
echo "package: $(basename "$archive")"
root=$(ls -d "$work"/unpacked/qelprv-*)
(cd "$root" && find . -type f | sort)

expect_files() {
  for f in "$@"; do [ -f "$root/$f" ] || fail "the package has no $f"; done
}
expect_in() {  # TEXT FILE
  grep -qF -- "$1" "$2" || { cat "$2"; fail "no \"$1\" in the output"; }
}

expect_absent() {  # files that must not be there
  for f in "$@"; do [ ! -e "$root/$f" ] || fail "the package has $f, which must not be there"; done
}

# The layout: the driver, the header and the docs at the top; the bench tools with their own
# copy of the driver and the stand-in log library in bench/, never beside the top driver.
if [ "$kind" = linux ]; then
  expect_files README.txt lib/libqelprv.so include/qelprv.h bench/bin/qelhost bench/bin/prv2sim \
    bench/lib/libqelprv.so bench/lib/libsaptor.so share/doc/qelprv/README.md \
    share/doc/qelprv/qelhost.md share/doc/qelprv/integration.md \
    share/doc/qelprv/samples/QELPRV01.INT share/doc/qelprv/examples/host.c
  expect_absent lib/libsaptor.so bin
  expect_in "never copy it next to the host's driver" "$root/README.txt"
  # Run from elsewhere, so that nothing of the build tree is found by accident.
  cd "$work"
  "$root/bench/bin/qelhost" info >"$work/info.out" 2>&1 || { cat "$work/info.out"; fail "qelhost info"; }
  expect_in "module            $root/bench/bin/../lib/libqelprv.so" "$work/info.out"
  expect_in "short name        PRV - Landis & Staefa PRV2" "$work/info.out"
  expect_in "┌────" "$work/info.out"
  # The sample settings file, read by the driver's line start-up.
  "$root/bench/bin/qelhost" define --workdir "$root/share/doc/qelprv/samples" '$a' >"$work/define.out" 2>&1 ||
    { cat "$work/define.out"; fail "qelhost define with the sample"; }
  expect_in "[32] QelPRV: MSG_TRAILER_TIMEOUT = 100" "$work/define.out"
  # The module logs through the package's own stand-in log library, and the simulator runs.
  "$root/bench/bin/qelhost" read --sim '$SP' >"$work/read.out" 2>&1 || { cat "$work/read.out"; fail "qelhost read --sim"; }
  expect_in '$SP = 21 (float, ok)' "$work/read.out"
  expect_in "[32] QELPRV: Landis&Stafea Driver loaded successfully." "$work/read.out"
  "$root/bench/bin/prv2sim" --dump-gates >"$work/gates.out" || fail "prv2sim --dump-gates"
  expect_in '"$SP"' "$work/gates.out"
  # The header is the one a host compiles against.
  if command -v cc >/dev/null; then
    printf '#include "qelprv.h"\nint main(void) { return sizeof(QelLineWorkArea) == 80 ? 0 : 1; }\n' >"$work/h.c"
    cc -std=c99 -Wall -Wextra -Wpedantic -Werror -I"$root/include" "$work/h.c" -o "$work/h" ||
      fail "the packaged header does not compile as C99"
    "$work/h" || fail "the packaged header's work area is not 80 bytes"
  fi

  if [ "$deb" -eq 1 ]; then
    package=$(ls "$work"/pkg/qelprv_*.deb)
    echo "package: $(basename "$package")"
    dpkg-deb -I "$package" >"$work/control.txt"
    cat "$work/control.txt"
    expect_in "Depends: libc6" "$work/control.txt"
    expect_in "Package: qelprv" "$work/control.txt"
    top=$work/debroot
    dpkg-deb -x "$package" "$top"
    (cd "$top" && find . -type f | sort)
    multiarch=$(ls "$top/usr/lib")
    private=usr/lib/$multiarch/qelprv
    for f in usr/bin/qelhost usr/bin/prv2sim "$private/libqelprv.so" "$private/libsaptor.so" \
      usr/include/qelprv.h usr/share/doc/qelprv/copyright usr/share/doc/qelprv/changelog.gz \
      usr/share/doc/qelprv/README.Debian usr/share/doc/qelprv/integration.md \
      usr/share/doc/qelprv/samples/QELPRV01.INT usr/share/doc/qelprv/examples/host.c \
      usr/share/man/man1/qelhost.1.gz usr/share/man/man1/prv2sim.1.gz; do
      [ -f "$top/$f" ] || fail "the Debian package has no /$f"
    done
    # The stand-in log library stays off the library path.
    [ ! -e "$top/usr/lib/$multiarch/libsaptor.so" ] || fail "the stand-in lies on the library path"
    expect_in "never copy it next to the host's driver" "$top/usr/share/doc/qelprv/README.Debian"
    # Every document the README and the docs link to is there, beside them (the plot too).
    docs=$top/usr/share/doc/qelprv
    for target in $(grep -ohE '\]\([^)#]+\.(md|png)\)' "$docs"/*.md | sed -E 's/^\]\((.*)\)$/\1/' | sort -u); do
      [ -f "$docs/$target" ] || fail "a link to $target in the packaged docs leads nowhere"
    done
    [ -f "$docs/performance-latency.png" ] || fail "the Debian package has no performance plot"
    # The man pages come from the programs' own --help.
    zcat "$top/usr/share/man/man1/qelhost.1.gz" >"$work/qelhost.1"
    expect_in "trace" "$work/qelhost.1"
    expect_in "sim\\-fault" "$work/qelhost.1"
    zcat "$top/usr/share/man/man1/prv2sim.1.gz" >"$work/prv2sim.1"
    expect_in "dump\\-gates" "$work/prv2sim.1"
    # Read as a reader sees them: no option note run into a name or a description, no type names
    # of the command-line library, and where to read on.
    for page in qelhost prv2sim; do
      ! grep -qE 'Excludes:|Needs:|(TEXT|INT|UINT):[A-Z]|in \[[0-9]+ - [0-9]+\]' "$work/$page.1" ||
        fail "the man page of $page shows raw help notes: $(grep -E 'Excludes:|Needs:|(TEXT|INT|UINT):[A-Z]|in \[' "$work/$page.1" | head -1)"
      expect_in '.SH "SEE ALSO"' "$work/$page.1"
      expect_in '/usr/share/doc/qelprv/' "$work/$page.1"
      expect_in '.SH FILES' "$work/$page.1"
    done
    expect_in 'QELPRV<nn>.INT' "$work/qelhost.1"
    expect_in '(excludes \-\-sim)' "$work/qelhost.1"
    # qelhost on the PATH finds the module in its folder under the library folder.
    cd "$work"
    "$top/usr/bin/qelhost" info >"$work/deb-info.out" 2>&1 || { cat "$work/deb-info.out"; fail "qelhost info from the Debian package"; }
    expect_in "module            $top/usr/bin/../${private#usr/}/libqelprv.so" "$work/deb-info.out"
    "$top/usr/bin/qelhost" read --sim '$SP' @VLV >"$work/deb-read.out" 2>&1 || { cat "$work/deb-read.out"; fail "qelhost read --sim from the Debian package"; }
    expect_in '$SP = 21 (float, ok)' "$work/deb-read.out"
    expect_in "[32] QELPRV: Landis&Stafea Driver loaded successfully." "$work/deb-read.out"
    # One version for the package, its programs and their man pages.
    version=$(sed -nE 's/^ *Version: //p' "$work/control.txt")
    "$top/usr/bin/qelhost" --version | grep -qF "qelhost $version " || fail "qelhost --version is not $version"
    "$top/usr/bin/prv2sim" --version | grep -qF "prv2sim $version " || fail "prv2sim --version is not $version"
    "$top/usr/bin/prv2sim" --dump-gates >"$work/deb-gates.out" || fail "prv2sim --dump-gates from the Debian package"
    expect_in '"$SP"' "$work/deb-gates.out"
    if command -v lintian >/dev/null; then
      lintian --tag-display-limit 0 "$package" >"$work/lintian.out" 2>&1 || true
      echo "--- lintian"
      cat "$work/lintian.out"
      if grep -q '^E: ' "$work/lintian.out"; then fail "lintian reports errors"; fi
      # Hardened binaries: no hardening-no-fortify-functions, hardening-no-bindnow, ...
      if grep -q ': hardening-' "$work/lintian.out"; then fail "lintian reports unhardened binaries"; fi
    else
      echo "SKIP lintian: not installed (bash scripts/install-deps.sh installs it)"
    fi
  fi
else
  expect_files README.txt QELPRV.DLL include/qelprv.h examples/host.c bench/qelhost.exe \
    bench/QELPRV.DLL bench/SAPTOR.DLL docs/README.md docs/qelhost.md docs/integration.md \
    samples/QELPRV01.INT
  expect_absent SAPTOR.DLL qelhost.exe
  expect_in "never copy it next to the host's driver" "$root/README.txt"
  [ -z "$(cd "$root" && find . -name '*.a' -o -name 'prv2sim*')" ] || fail "the zip holds more than it should"
  if [ "$kind" = win32 ]; then format='PE32 executable.*Intel 80386'; else format='PE32\+ executable.*x86-64'; fi
  for f in QELPRV.DLL bench/QELPRV.DLL bench/SAPTOR.DLL bench/qelhost.exe; do
    file -b "$root/$f" | grep -qE "$format" || fail "$f is not for $kind: $(file -b "$root/$f")"
  done
  # Stripped, each with its version resource (product, version, description: what Explorer's
  # file properties show), and its debug information in the debug zip beside the package.
  if [ "$kind" = win32 ]; then objdump=i686-w64-mingw32-objdump; else objdump=x86_64-w64-mingw32-objdump; fi
  version=$(basename "$archive" | sed -E 's/^qelprv-(.*)-win(32|64)\.zip$/\1/')
  debug_zip="$work/pkg/qelprv-$version-$kind-debug.zip"
  [ -f "$debug_zip" ] || fail "no debug zip $(basename "$debug_zip") beside the package"
  mkdir "$work/debug" && unzip -q "$debug_zip" -d "$work/debug"
  for f in QELPRV.DLL bench/QELPRV.DLL bench/SAPTOR.DLL bench/qelhost.exe; do
    sections=$("$objdump" -h "$root/$f")
    ! grep -qE ' \.debug_| \.stab' <<<"$sections" || fail "$f is not stripped"
    grep -q ' \.rsrc ' <<<"$sections" || fail "$f has no resources"
    texts=$(strings -el "$root/$f")
    for want in "ProductName" "QELPRV" "ProductVersion" "FileVersion" "$version" "FileDescription" \
                "OriginalFilename" "$(basename "$f")"; do
      grep -qxF "$want" <<<"$texts" || fail "$f: the version resource lacks \"$want\""
    done
    dbg="$work/debug/qelprv-$version-$kind-debug/$(basename "$f").debug"
    [ -f "$dbg" ] || fail "the debug zip has no $(basename "$dbg")"
    "$objdump" -h "$dbg" | grep -q ' \.debug_info ' || fail "$(basename "$dbg") holds no debug information"
    "${objdump%objdump}objcopy" --dump-section .gnu_debuglink="$work/link" "$root/$f" 2>/dev/null &&
      grep -qaF "$(basename "$dbg")" "$work/link" ||
      fail "$f does not name its debug file"
  done
  echo "stripped, with version resources; debug information in $(basename "$debug_zip")"
  if [ -z "$wine_run" ]; then
    echo "PASS (contents only: nothing run)"
    exit 0
  fi
  cd "$work"
  "$wine_run" "$root/bench/qelhost.exe" info >"$work/info.out" 2>&1 || { cat "$work/info.out"; fail "qelhost.exe info"; }
  tr -d '\r' <"$work/info.out" >"$work/info.txt"
  expect_in "QELPRV.DLL" "$work/info.txt"
  expect_in "short name        PRV - Landis & Staefa PRV2" "$work/info.txt"
  expect_in "┌────" "$work/info.txt"
  "$wine_run" "$root/bench/qelhost.exe" define --workdir "Z:$root/samples" '$a' >"$work/define.out" 2>&1 ||
    { cat "$work/define.out"; fail "qelhost.exe define with the sample"; }
  expect_in "[32] QelPRV: MSG_TRAILER_TIMEOUT = 100" "$work/define.out"
fi
echo "PASS"
