#!/usr/bin/env bash
# Runs every test suite: checks the driver's layering (scripts/check-layers.sh), installs what is
# missing, then configures, builds and tests the native debug build (AddressSanitizer +
# UndefinedBehaviorSanitizer), the 32-bit Windows build under 32-bit Wine, the 64-bit Windows
# build under 64-bit Wine, a smoke run of the benchmarks, the ThreadSanitizer build, and a short
# run of each fuzz target. The guest suites (tests/guest: the module and qelhost on real kernel
# serial drivers, 8250 and ftdi_sio, in a small Linux guest under QEMU; a few minutes on 2 cores
# without KVM) run after the native suites where QEMU can boot the guest; elsewhere one line says
# why they are skipped.
#
# Where this machine cannot run 32-bit (i386) programs (a kernel booted with its 32-bit
# emulation off), 32-bit Wine cannot start: the win32 build is still made and its checks that run
# no program (file formats, exports, imports, package contents) still run; its suites under Wine
# are skipped, and one line says why. Everything else runs as usual.
#   QEL_REQUIRE_WIN32=1     such a skip is a failure (a release machine must run every suite)
#   QEL_ASSUME_NO_WIN32=1   take the skip path even where 32-bit programs run (to try that path)
set -euo pipefail
cd "$(dirname "$0")/.."

# The driver's layering, from the sources alone: instant, so it comes before anything is built.
echo "== layers (the include graph of driver/), and the check's own self-test on scratch trees"
bash scripts/check-layers.sh
bash scripts/check-layers.sh --self-test

# Asked once, before anything is built, so that a machine that must run every suite fails at once.
set +e
no_i386=$(bash scripts/i386-probe.sh)
i386_rc=$?
set -e
skip_line="win32: suites under Wine SKIPPED: $no_i386; the win32 build and its static checks still run"
if [ "$i386_rc" -ne 0 ] && [ "${QEL_REQUIRE_WIN32:-0}" = 1 ]; then
  echo "$skip_line" >&2
  echo "QEL_REQUIRE_WIN32=1: the win32 suites must run on this machine; failing" >&2
  exit 1
fi

bash scripts/install-deps.sh

echo "== native (dev preset: Debug, ASan + UBSan)"
cmake --workflow --preset dev

echo "== guest (the module and qelhost on real serial drivers: 8250 on ttyS1, ftdi_sio on ttyUSB0, under QEMU)"
set +e
guest_why=$(python3 tests/guest/guest.py --check --kernel-script scripts/guest-kernel.sh 2>&1)
guest_rc=$?
set -e
if [ "$guest_rc" -eq 0 ]; then
  ctest --preset guest
elif [ "$guest_rc" -eq 77 ]; then
  echo "guest: suites SKIPPED: ${guest_why#guest: SKIPPED: }"
else
  echo "$guest_why" >&2
  exit 1
fi

if [ "$i386_rc" -eq 0 ]; then
  echo "== win32 (mingw-w64 i686, tests under 32-bit Wine)"
  cmake --workflow --preset win32
else
  echo "== win32 (mingw-w64 i686: build and static checks only)"
  echo "$skip_line"
  cmake --preset win32
  cmake --build --preset win32
  ctest --preset win32 -L static
fi

echo "== win64 (mingw-w64 x86-64, tests under 64-bit Wine)"
cmake --workflow --preset win64

echo "== release: the self-contained module, the example host, the packages (TGZ and .deb); bench smoke (that the benchmarks run, not how fast)"
cmake --preset release >/dev/null
cmake --build --preset release --target qel_micro qelbench qelprv saptor qel_module_load_test \
  qel_example_host prv2sim qelhost qel_deb_changelog $(grep -q '^QEL_HELP2MAN:FILEPATH=/' \
  build/release/CMakeCache.txt && echo qel_man_pages)
ctest --test-dir build/release --no-tests=error \
  -R '^(bench|module|example|host\.package)' --output-on-failure

echo "== tsan (ThreadSanitizer: every suite, the many-lines tests among them)"
cmake --workflow --preset tsan

echo "== fuzz (clang, libFuzzer, ASan + UBSan: each target for a short run)"
cmake --workflow --preset fuzz
