#!/usr/bin/env python3
"""The guest suites: the driver on real kernel serial drivers, in a small Linux guest under QEMU.

The guest is a Debian kernel (scripts/guest-kernel.sh fetches and caches it) with an initramfs
made here: busybox as /init, the USB modules, the built module, qelhost, qel_guest_probe and the
shared libraries they need. QEMU gives it a 16550 UART on ttyS1 (driven by 8250) and an FTDI
adapter on ttyUSB0 (usb-serial on an xHCI bus, driven by ftdi_sio), each backed on this machine by
a pseudo-terminal where prv2sim answers. The guest runs one suite's script, printing marker lines
("@@ ...") on its console; this script watches them, unplugs and replugs the adapter through QMP
when asked, and checks what qelhost and the probe said and what QEMU's trace shows the hardware
was programmed with.

Suites (one boot each): uart (ttyS1) and usb (ttyUSB0, with hot-unplug).
Exit 0 when every check holds, 1 when one fails, 77 (skipped) with one line saying why when this
machine cannot boot the guest.
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import threading
import time

SKIP = 77
MODULES = ["usb-common", "usbcore", "xhci-hcd", "xhci-pci", "usbserial", "ftdi_sio"]
BOOT_TIMEOUT_S = 120

# Formats the driver offers: data bits 5..8, parity N O E M S, stop bits 1 and 2 (1.5 separately).
ALL_FORMATS = [f"{d}{p}{s}" for d in "5678" for p in "NOEMS" for s in "12"]


def say(text):
    print(f"guest: {text}", flush=True)


def skip(why):
    print(f"guest: SKIPPED: {why}", flush=True)
    sys.exit(SKIP)


# --- The initramfs -----------------------------------------------------------------------------

def cpio_newc(entries):
    """entries: (path without leading '/', mode, bytes). A newc archive the kernel unpacks."""
    out = bytearray()

    def pad():
        out.extend(b"\0" * (-len(out) % 4))

    for ino, (name, mode, data) in enumerate(entries + [("TRAILER!!!", 0, b"")], start=1):
        encoded = name.encode() + b"\0"
        fields = [ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(encoded), 0]
        out.extend(("070701" + "".join(f"{v:08X}" for v in fields)).encode())
        out.extend(encoded)
        pad()
        out.extend(data)
        pad()
    return bytes(out)


def shared_libraries(binaries):
    """The shared libraries the binaries load, as ldd resolves them here (absolute paths)."""
    libs = set()
    for b in binaries:
        text = subprocess.run(["ldd", b], capture_output=True, text=True).stdout
        for line in text.splitlines():
            m = re.search(r"(?:=>\s*)?(/\S+)\s+\(0x", line)
            if m:
                libs.add(m.group(1))
    return sorted(libs)


def build_initramfs(args, kernel_dir, script, path):
    entries = []
    dirs = set()

    def add_dir(d):
        parts = d.strip("/").split("/")
        for i in range(1, len(parts) + 1):
            p = "/".join(parts[:i])
            if p and p not in dirs:
                dirs.add(p)
                entries.append((p, stat.S_IFDIR | 0o755, b""))

    def add_file(dest, src=None, data=None, mode=0o755):
        add_dir(os.path.dirname(dest))
        if data is None:
            with open(src, "rb") as f:
                data = f.read()
        entries.append((dest.strip("/"), stat.S_IFREG | mode, data))

    busybox = shutil.which("busybox")
    add_file("/bin/busybox", busybox)
    for m in MODULES:
        add_file(f"/lib/modules/{m}.ko", os.path.join(kernel_dir, "modules", m + ".ko"), mode=0o644)
    binaries = [args.qelhost, args.module, args.probe, busybox]
    for b in binaries[:3]:
        add_file("/qel/" + os.path.basename(b), b)
    module_dir = os.path.dirname(os.path.realpath(args.module))
    for lib in shared_libraries(binaries):
        add_file(lib, os.path.realpath(lib))
        # The module finds its log library beside itself (its RUNPATH is $ORIGIN).
        if os.path.dirname(os.path.realpath(lib)) == module_dir:
            add_file("/qel/" + os.path.basename(lib), os.path.realpath(lib))
    add_file("/init", data=INIT.encode())
    add_file("/suite.sh", data=script.encode(), mode=0o644)
    for d in ["proc", "sys", "dev", "tmp", "sbin", "usr/bin", "usr/sbin", "etc"]:
        add_dir(d)
    with open(path, "wb") as f:
        f.write(cpio_newc(entries))


INIT = r"""#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
export PATH=/bin:/qel
export HOME=/tmp
# The sanitizers of the debug build: no leak check (it needs more than this guest has to spare).
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
cd /tmp
echo "@@ boot $(cat /proc/uptime)"
for m in usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio; do
  insmod /lib/modules/$m.ko || echo "@@ insmod $m failed"
done
. /suite.sh
echo "@@ end"
sync
poweroff -f
"""


# --- QEMU and QMP ------------------------------------------------------------------------------

class Qmp:
    def __init__(self, path):
        deadline = time.monotonic() + 10
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(path)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.file = self.sock.makefile("rwb")
        self._reply()  # the greeting
        self.call("qmp_capabilities")

    def _reply(self):
        while True:
            line = self.file.readline()
            if not line:
                raise RuntimeError("QMP closed")
            msg = json.loads(line)
            if "event" not in msg:
                return msg

    def call(self, command, **arguments):
        msg = {"execute": command}
        if arguments:
            msg["arguments"] = arguments
        self.file.write(json.dumps(msg).encode() + b"\n")
        self.file.flush()
        reply = self._reply()
        if "error" in reply:
            raise RuntimeError(f"QMP {command}: {reply['error']}")
        return reply.get("return")


class Console:
    """The guest's console lines, each with the time it arrived here."""

    def __init__(self, stream, log_path):
        self.lines = []
        self.cond = threading.Condition()
        self.log = open(log_path, "w")
        self.closed = False
        threading.Thread(target=self._pump, args=(stream,), daemon=True).start()

    def _pump(self, stream):
        for raw in stream:
            text = raw.decode(errors="replace").rstrip("\r\n")
            now = time.monotonic()
            self.log.write(f"{now:.3f} {text}\n")
            self.log.flush()
            with self.cond:
                self.lines.append((now, text))
                self.cond.notify_all()
        with self.cond:
            self.closed = True
            self.cond.notify_all()

    def wait_for(self, pattern, start, timeout):
        """The index of the first line from index start that matches, or None at the timeout."""
        deadline = time.monotonic() + timeout
        rx = re.compile(pattern)
        with self.cond:
            i = start
            while True:
                while i < len(self.lines):
                    if rx.search(self.lines[i][1]):
                        return i
                    i += 1
                left = deadline - time.monotonic()
                if self.closed or left <= 0:
                    return None
                self.cond.wait(left)


class Guest:
    def __init__(self, args, kernel_dir, initrd, work):
        self.work = work
        self.qmp_path = os.path.join(work, "qmp.sock")
        self.trace_path = os.path.join(work, "trace.log")
        for p in [self.qmp_path, self.trace_path]:
            if os.path.exists(p):
                os.unlink(p)
        cmd = [
            "qemu-system-x86_64", "-accel", "tcg", "-m", "256", "-nodefaults", "-display", "none",
            "-no-reboot", "-S", "-kernel", os.path.join(kernel_dir, "vmlinux"), "-initrd", initrd,
            "-append", "console=ttyS0 quiet panic=-1 8250.nr_uarts=2",
            "-chardev", "stdio,id=con,signal=off", "-serial", "chardev:con",
            "-chardev", "pty,id=s1", "-serial", "chardev:s1",
            "-device", "qemu-xhci,id=xhci", "-chardev", "pty,id=u1",
            "-device", "usb-serial,id=us0,chardev=u1,bus=xhci.0",
            "-qmp", f"unix:{self.qmp_path},server=on,wait=off",
            "-trace", "serial_update_parameters", "-trace", "serial_write", "-trace", "usb_serial_*", "-D", self.trace_path,
        ]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=open(os.path.join(work, "qemu.err"), "w"),
                                     start_new_session=True)
        self.console = Console(self.proc.stdout, os.path.join(work, "console.log"))
        self.qmp = Qmp(self.qmp_path)
        self.ptys = {}
        for c in self.qmp.call("query-chardev"):
            if c["filename"].startswith("pty:"):
                self.ptys[c["label"]] = c["filename"][4:]
        self.sims = {}

    def start_sim(self, label, args):
        log = open(os.path.join(self.work, f"prv2sim-{label}.log"), "w")
        sim = subprocess.Popen([args.prv2sim, "--device", self.ptys[label], "--trace"],
                               stdout=subprocess.PIPE, stderr=log, start_new_session=True)
        sim.stdout.readline()  # its line is ready
        self.sims[label] = sim

    def run(self):
        # QEMU looks at a pty's other side about once a second: give it time to see the simulator.
        time.sleep(1.2)
        self.qmp.call("cont")

    def trace_size(self):
        try:
            return os.path.getsize(self.trace_path)
        except OSError:
            return 0

    def trace_between(self, start, end):
        with open(self.trace_path, "rb") as f:
            f.seek(start)
            return f.read(max(end - start, 0)).decode(errors="replace")

    def stop(self, finished):
        if not finished and self.proc.poll() is None:
            self.proc.kill()
        for sim in self.sims.values():
            if sim.poll() is None:
                os.kill(sim.pid, signal.SIGCONT)
                sim.terminate()
                try:
                    sim.wait(5)
                except subprocess.TimeoutExpired:
                    sim.kill()
        if self.proc.poll() is None:
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


# --- The suites --------------------------------------------------------------------------------

class Checks:
    def __init__(self):
        self.failures = []
        self.count = 0

    def expect(self, ok, what):
        self.count += 1
        if not ok:
            self.failures.append(what)
            say(f"FAIL: {what}")


def case_script(cases):
    """Shell lines that run each (name, command) between markers the host reads."""
    lines = []
    for name, command in cases:
        lines.append(f'echo "@@ case {name}"; sleep 0.1')
        lines.append(f"( {command} ) > /tmp/out 2>&1; rc=$?")
        lines.append('sed "s/^/| /" /tmp/out')
        lines.append(f'echo "@@ done {name} rc=$rc"')
    return "\n".join(lines) + "\n"


def qelhost(port, fmt, baud, sub):
    data, parity, stop = fmt[0], fmt[1], fmt[2]
    stop_text = {"1": "1", "2": "2", "h": "1.5"}[stop]
    parity_text = {"N": "none", "O": "odd", "E": "even", "M": "mark", "S": "space"}[parity]
    return (f"qelhost --module /qel/libqelprv.so --port {port} --baud {baud} --data-bits {data} "
            f"--parity {parity_text} --stop-bits {stop_text} {sub}")


def rw(port, fmt, baud, value):
    # A write and a read back of the same gate in one case: both must carry out.
    return (f"( {qelhost(port, fmt, baud, 'write')} '@VLV={value}' && "
            f"{qelhost(port, fmt, baud, 'read')} '@VLV' )")


def case_results(guest, checks):
    """name -> (rc, output lines, trace text of the case)."""
    results = {}
    i = 0
    console = guest.console
    while True:
        i = console.wait_for(r"^@@ (case \S+|end)", i, BOOT_TIMEOUT_S * 3)
        if i is None:
            checks.expect(False, "the guest did not finish its cases")
            return results
        text = console.lines[i][1]
        if text == "@@ end":
            return results
        name = text.split()[2]
        begin = guest.trace_size()
        j = console.wait_for(rf"^@@ done {re.escape(name)} rc=", i + 1, 120)
        if j is None:
            checks.expect(False, f"case {name} did not end")
            return results
        end = guest.trace_size()
        rc = int(console.lines[j][1].rsplit("=", 1)[1])
        output = [t[2:] for _, t in console.lines[i + 1:j] if t.startswith("| ")]
        results[name] = (rc, output, guest.trace_between(begin, end))
        i = j + 1


def uart_rates(trace):
    """The rates the 16550 was set to run at (its clock over the divisor)."""
    return [int(b) for b in re.findall(r"serial_update_parameters baudrate=(\d+)", trace)]


def uart_modem_lines(trace):
    """(DTR, RTS) of the last value written to the 16550's modem control register."""
    values = re.findall(r"serial_write .*?addr 0x0?4 val(?:ue)? 0x([0-9a-fA-F]+)", trace)
    if not values:
        return None
    mcr = int(values[-1], 16)
    return (mcr & 1, (mcr >> 1) & 1)


def uart_formats(trace):
    """(parity, data bits, stop bits) of each value written to the 16550's line control
    register; QEMU's own summary leaves out stick (mark and space) parity."""
    formats = []
    for value in re.findall(r"serial_write .*?addr 0x0?3 val(?:ue)? 0x([0-9a-fA-F]+)", trace):
        lcr = int(value, 16)
        if lcr & 0x08 == 0:
            parity = "N"
        elif lcr & 0x20:
            parity = "S" if lcr & 0x10 else "M"
        else:
            parity = "E" if lcr & 0x10 else "O"
        formats.append((parity, (lcr & 3) + 5, 2 if lcr & 4 else 1))
    return formats


def ftdi_programmed(trace):
    bauds = [int(b) for b in re.findall(r"usb_serial_set_baud .*?baud rate (\d+)", trace)]
    data = re.findall(r"usb_serial_set_data .*?parity (\w), data bits (\d+), stop bits (\d+)", trace)
    refused = re.findall(r"usb_serial_unsupported_(\w+)", trace)
    return bauds, [(p, int(d), int(s)) for p, d, s in data], refused


def close_to(actual, wanted):
    return abs(actual - wanted) * 50 <= wanted


def run_suite(args, kernel_dir, suite, script):
    work = args.work
    os.makedirs(work, exist_ok=True)
    initrd = os.path.join(work, "initrd.cpio")
    build_initramfs(args, kernel_dir, script, initrd)
    started = time.monotonic()
    guest = Guest(args, kernel_dir, initrd, work)
    checks = Checks()
    finished = False
    try:
        guest.start_sim("s1" if suite == "uart" else "u1", args)
        guest.run()
        boot = guest.console.wait_for(r"^@@ boot", 0, BOOT_TIMEOUT_S)
        if boot is None:
            checks.expect(False, "the guest did not boot (see console.log)")
            return checks
        say(f"booted in {guest.console.lines[boot][0] - started:.1f} s")
        if suite == "usb":
            usb_unplug(guest, checks)  # first, while the guest's script waits for it
        results = case_results(guest, checks)
        finished = guest.console.wait_for(r"^@@ end", 0, 1) is not None
        CHECKS[suite](results, checks)
    finally:
        guest.stop(finished)
        say(f"suite {suite}: {time.monotonic() - started:.1f} s, {checks.count} checks, "
            f"{len(checks.failures)} failed; logs in {work}")
    return checks


# The uart suite: ttyS1, a 16550 (baud_base 115200) under the 8250 driver.
# Rates a 16550 (baud_base 115200) does not run at: the divisor nearest to 50000, 56000 and 65535
# gives 57600; 1 baud needs a divisor of 115200, more than its 16 bits hold.
UART_RATES_OFF = {"50000": 57600, "56000": 57600, "65535": 57600, "1": None}


def uart_cases():
    cases = []
    for n, fmt in enumerate(ALL_FORMATS):
        cases.append((f"rw-{fmt}", rw("ttyS1", fmt, 9600, n + 1)))
    cases.append(("rw-19200", rw("ttyS1", "8N1", 19200, 100)))
    cases.append(("rw-57600", rw("ttyS1", "8E1", 57600, 101)))
    cases.append(("refuse-8N1.5", qelhost("ttyS1", "8Nh", 9600, "read '@VLV'")))
    for rate in UART_RATES_OFF:
        cases.append((f"refuse-rate-{rate}", qelhost("ttyS1", "8N1", rate, "read '@VLV'")))
    for dtr, rts in [(0, 0), (1, 0), (0, 1), (1, 1)]:
        cases.append((f"modem-{dtr}{rts}", f"qel_guest_probe set ttyS1 9600 8N1 {dtr} {rts}"))
    cases.append(("exclusive", "qel_guest_probe excl ttyS1"))
    # Another program holds the port (open and locked as the driver locks it).
    cases.append(("busy", "qel_guest_probe hold ttyS1 5 & sleep 2; " +
                  qelhost("ttyS1", "8N1", 9600, "read '@VLV'") + "; rc=$?; wait; (exit $rc)"))
    return cases


def check_rw(results, checks, fmt_cases, programmed_ok):
    for name, fmt, baud, value in fmt_cases:
        rc, out, trace = results.get(name, (None, [], ""))
        checks.expect(rc == 0 and f"@VLV = {value} (word, ok)" in out,
                      f"{name}: write and read back through the module (rc {rc}: {out[-2:]})")
        ok, what = programmed_ok(trace, fmt, baud)
        checks.expect(ok, f"{name}: the hardware was programmed with {what}")


def check_refused(results, checks, name, reason):
    rc, out, _ = results.get(name, (None, [], ""))
    text = "\n".join(out)
    checks.expect(rc == 2 and re.search(reason, text) is not None,
                  f"{name}: refused with 2 and the reason /{reason}/ (rc {rc}: {out[-2:]})")


def probe_line(results, name):
    rc, out, trace = results.get(name, (None, [], ""))
    for line in out:
        if line.startswith("PROBE "):
            return dict(kv.split("=", 1) for kv in line.split() if "=" in kv), trace
    return {}, trace


def check_uart(results, checks):
    def programmed_ok(trace, fmt, baud):
        want = (fmt[1], int(fmt[0]), int(fmt[2]))
        rates, formats = uart_rates(trace), uart_formats(trace)
        # Line start-up asks for DTR and RTS off.
        lines = uart_modem_lines(trace)
        hit = want in formats and any(close_to(b, baud) for b in rates) and lines == (0, 0)
        return hit, (f"{baud} {fmt}, DTR and RTS off (the trace shows {sorted(set(rates))} "
                     f"{sorted(set(formats))}, DTR and RTS {lines})")

    fmt_cases = [(f"rw-{f}", f, 9600, n + 1) for n, f in enumerate(ALL_FORMATS)]
    fmt_cases += [("rw-19200", "8N1", 19200, 100), ("rw-57600", "8E1", 57600, 101)]
    check_rw(results, checks, fmt_cases, programmed_ok)
    check_refused(results, checks, "refuse-8N1.5", r"1 or 2 stop bits, not 1\.5")
    for rate, runs in UART_RATES_OFF.items():
        name = f"refuse-rate-{rate}"
        check_refused(results, checks, name, rf"runs at {runs}" if runs else r"cannot run at")
        seen = uart_rates(results.get(name, (0, [], ""))[2])
        say(f"{name}: the UART was programmed with the rates {sorted(set(seen))}")
        if runs:
            checks.expect(runs in seen,
                          f"{name}: the UART was programmed with {runs} (trace: {seen})")
    check_refused(results, checks, "busy", r"busy: /dev/ttyS1 is held by")
    for dtr, rts in [(0, 0), (1, 0), (0, 1), (1, 1)]:
        got, _ = probe_line(results, f"modem-{dtr}{rts}")
        checks.expect(got.get("ok") == "1" and got.get("dtr") == str(dtr) and
                      got.get("rts") == str(rts),
                      f"modem-{dtr}{rts}: DTR {dtr} and RTS {rts} as the line asks ({got})")
    got, _ = probe_line(results, "exclusive")
    checks.expect(got.get("first") == "1" and got.get("second") == "0",
                  f"exclusive: a second open of the port is refused ({got})")


# The usb suite: ttyUSB0, an FT232B under ftdi_sio.
USB_FORMATS = [f"{d}{p}{s}" for d in "78" for p in "NOE" for s in "12"]


# Rates below what an FT232B reaches: 3 MHz over at most 16383 7/8, 183 baud.
USB_RATES_OFF = ["110", "150"]


def usb_cases():
    cases = []
    for n, fmt in enumerate(USB_FORMATS):
        cases.append((f"rw-{fmt}", rw("ttyUSB0", fmt, 9600, n + 1)))
    cases.append(("rw-50000", rw("ttyUSB0", "8N1", 50000, 50)))
    cases.append(("rw-1200", rw("ttyUSB0", "8N1", 1200, 51)))
    cases.append(("rw-300", rw("ttyUSB0", "8N1", 300, 53)))
    for rate in USB_RATES_OFF:
        cases.append((f"refuse-rate-{rate}", qelhost("ttyUSB0", "8N1", rate, "read '@VLV'")))
    for fmt in ["5N1", "5E2", "6N1", "6O1"]:
        cases.append((f"refuse-{fmt}", qelhost("ttyUSB0", fmt, 9600, "read '@VLV'")))
    cases.append(("refuse-8N1.5", qelhost("ttyUSB0", "8Nh", 9600, "read '@VLV'")))
    for dtr, rts in [(0, 0), (1, 1)]:
        cases.append((f"modem-{dtr}{rts}", f"qel_guest_probe set ttyUSB0 9600 8N1 {dtr} {rts}"))
    # QEMU's adapter starts with its timer at 0; a real one at 16 ms, as set here first.
    timer = "/sys/bus/usb-serial/devices/ttyUSB0/latency_timer"
    cases.append(("flag", f"echo 16 > {timer} && qel_guest_probe flag ttyUSB0"))
    cases.append(("latency", f"echo 16 > {timer} && qel_guest_probe set ttyUSB0 9600 8N1"))
    cases.append(("mark-parity", rw("ttyUSB0", "8M1", 9600, 52)))
    cases.append(("exclusive", "qel_guest_probe excl ttyUSB0"))
    return cases


def check_usb(results, checks):
    def programmed_ok(trace, fmt, baud):
        bauds, data, refused = ftdi_programmed(trace)
        want = (fmt[1], int(fmt[0]), int(fmt[2]))
        hit = want in data and any(close_to(b, baud) for b in bauds) and not refused
        return hit, f"{baud} {fmt} (the trace shows {sorted(set(bauds))} {sorted(set(data))} " \
                    f"refused {refused})"

    fmt_cases = [(f"rw-{f}", f, 9600, n + 1) for n, f in enumerate(USB_FORMATS)]
    fmt_cases += [("rw-50000", "8N1", 50000, 50), ("rw-1200", "8N1", 1200, 51),
                  ("rw-300", "8N1", 300, 53)]
    check_rw(results, checks, fmt_cases, programmed_ok)
    for rate in USB_RATES_OFF:
        name = f"refuse-rate-{rate}"
        check_refused(results, checks, name, r"cannot run at")
        say(f"{name}: the adapter was programmed with {ftdi_programmed(results.get(name, (0, [], ''))[2])[0]}")
    check_refused(results, checks, "refuse-5N1", r"does not take 5 data bits")
    check_refused(results, checks, "refuse-5E2", r"does not take 5 data bits")
    check_refused(results, checks, "refuse-6N1", r"does not take 6 data bits|settings 9600 baud 6N1")
    check_refused(results, checks, "refuse-6O1", r"does not take 6 data bits|settings 9600 baud 6O1")
    check_refused(results, checks, "refuse-8N1.5", r"1 or 2 stop bits, not 1\.5")
    for dtr, rts in [(0, 0), (1, 1)]:
        got, _ = probe_line(results, f"modem-{dtr}{rts}")
        checks.expect(got.get("ok") == "1" and got.get("dtr") == str(dtr) and
                      got.get("rts") == str(rts),
                      f"modem-{dtr}{rts}: DTR {dtr} and RTS {rts} as the line asks ({got})")
    got, trace = probe_line(results, "flag")
    lowered = re.findall(r"got control 0x4009, value 0x(\w+)", trace)
    say(f"ASYNC_LOW_LATENCY alone: set {got.get('set')}, the adapter was sent the latency "
        f"values {lowered}, its timer in sysfs reads {got.get('latency')} ms")
    rc, out, trace = results.get("mark-parity", (None, [], ""))
    say(f"mark parity on the FTDI adapter: the module returned {rc}; QEMU's chip refused "
        f"{ftdi_programmed(trace)[2]}")
    got, _ = probe_line(results, "latency")
    say(f"latency timer: {got.get('latency')} ms while open, "
        f"{got.get('after_close_latency')} ms after close")
    checks.expect(got.get("ok") == "1" and got.get("latency") == "1" and
                  got.get("after_close_latency") == "16",
                  f"latency: the adapter's timer is 1 ms while the port is open and 16 ms again "
                  f"after close ({got})")
    got, _ = probe_line(results, "exclusive")
    checks.expect(got.get("first") == "1" and got.get("second") == "0",
                  f"exclusive: a second open of the port is refused ({got})")


UNPLUG_SCRIPT = r"""
i=0; while [ ! -e /dev/ttyUSB0 ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done
echo "@@ adapter $(ls /dev/ttyUSB0 2>&1)"
# A read waits (the simulator is stopped) when the adapter is pulled.
echo "@@ unplug-read"
qelhost --module /qel/libqelprv.so --port ttyUSB0 --timeout 1000 read '@VLV' 2>&1
echo "@@ read-ended rc=$?"
sleep 0.1
echo "@@ node $(ls /dev/ttyUSB0 2>&1)"
echo "@@ replug"
i=0; while [ ! -e /dev/ttyUSB0 ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done
echo "@@ adapter-back $(ls /dev/ttyUSB0 2>&1)"
# qelhost poll keeps reading while the adapter goes and comes back (the host pulls it once the
# table shows a row and puts it back 3 s later).
echo "@@ poll"
qelhost --module /qel/libqelprv.so --port ttyUSB0 poll --plain --interval 200 '@VLV' 2>&1 &
poll=$!
i=0; while [ $i -lt 250 ]; do sleep 0.1; i=$((i+1)); done
kill -INT $poll; wait $poll
echo "@@ poll-ended"
"""

POLL_ROW = re.compile(r"^\d\d:\d\d:\d\d\.\d{3}\s+\d+\s+@VLV\s+word\s+(\S+)")


def usb_unplug(guest, checks):
    console, qmp, sim = guest.console, guest.qmp, guest.sims["u1"]
    i = console.wait_for(r"^@@ unplug-read", 0, BOOT_TIMEOUT_S)
    if i is None:
        checks.expect(False, "unplug: the guest did not come to the unplug")
        return
    os.kill(sim.pid, signal.SIGSTOP)
    # qelhost has started the line (its note on the settings file comes then) and its read
    # waits for an answer that does not come.
    i = console.wait_for(r"no settings file", i, 30)
    time.sleep(0.5)
    pulled = time.monotonic()
    qmp.call("device_del", id="us0")
    j = console.wait_for(r"^@@ read-ended rc=", i or 0, 30)
    os.kill(sim.pid, signal.SIGCONT)
    if i is None or j is None:
        checks.expect(False, "unplug: the waiting read did not end")
        return
    ended = console.lines[j][0] - pulled
    rc = int(console.lines[j][1].rsplit("=", 1)[1])
    say(f"unplug while a read waits: the read ended {ended:.2f} s after the pull with {rc}")
    checks.expect(rc == 2 and ended < 3.0,
                  f"unplug: the waiting read ends with 2 within 3 s (rc {rc} after {ended:.2f} s)")
    k = console.wait_for(r"^@@ node ", j, 10)
    checks.expect(k is not None and "No such file" in console.lines[k][1],
                  f"unplug: the node goes ({console.lines[k][1] if k else None})")
    k = console.wait_for(r"^@@ replug", j, 10)
    qmp.call("device_add", driver="usb-serial", id="us0", chardev="u1", bus="xhci.0")
    plugged = time.monotonic()
    k = console.wait_for(r"^@@ adapter-back /dev/ttyUSB0", k, 15)
    checks.expect(k is not None, "replug: ttyUSB0 comes back")
    if k is None:
        return
    say(f"replug: ttyUSB0 back {console.lines[k][0] - plugged:.2f} s after device_add")

    k = console.wait_for(r"^@@ poll", k, 30)
    first = console.wait_for(POLL_ROW.pattern, k or 0, 15)
    if first is None:
        checks.expect(False, "poll: no row before the pull")
        return
    pulled = time.monotonic()
    qmp.call("device_del", id="us0")
    time.sleep(3.0)
    qmp.call("device_add", driver="usb-serial", id="us0", chardev="u1", bus="xhci.0")
    plugged = time.monotonic()
    end = console.wait_for(r"^@@ poll-ended", k, 60)
    rows = [(t, POLL_ROW.match(text).group(1)) for t, text in console.lines[k:end or None]
            if POLL_ROW.match(text)]
    failed = next((t for t, r in rows if t >= pulled and r != "ok"), None)
    healed = next((t for t, r in rows if t >= plugged and r == "ok"), None)
    ok_before = any(r == "ok" for t, r in rows if t < pulled)
    notice = f"{failed - pulled:.2f} s" if failed else "never"
    heal = f"{healed - plugged:.2f} s" if healed else "never"
    say(f"poll: the pull shows after {notice}; ok again {heal} after device_add")
    checks.expect(ok_before and failed is not None and healed is not None,
                  f"poll: ok, failed after the pull, ok again after the replug by itself "
                  f"(notice {notice}, heal {heal})")


CHECKS = {"uart": check_uart, "usb": check_usb}


def main():
    # A test runner's timeout ends this script with SIGTERM: stop QEMU and the simulator too.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--suite", choices=["uart", "usb"])
    ap.add_argument("--kernel-script", required=True)
    ap.add_argument("--work")
    ap.add_argument("--qelhost")
    ap.add_argument("--module")
    ap.add_argument("--probe")
    ap.add_argument("--prv2sim")
    ap.add_argument("--check", action="store_true",
                    help="only say whether this machine can boot the guest (exit 0, or 77 "
                         "with the reason), fetching the kernel if it is not cached yet")
    args = ap.parse_args()
    if not args.check and None in (args.suite, args.work, args.qelhost, args.module, args.probe,
                                   args.prv2sim):
        ap.error("give --suite, --work, --qelhost, --module, --probe and --prv2sim (or --check)")

    if shutil.which("qemu-system-x86_64") is None:
        skip("qemu-system-x86_64 is not installed (package qemu-system-x86)")
    if shutil.which("busybox") is None:
        skip("busybox is not installed (package busybox-static)")
    if "statically linked" not in subprocess.run(["file", "-L", shutil.which("busybox")],
                                                 capture_output=True, text=True).stdout:
        skip("busybox is not the static one (package busybox-static)")
    accels = subprocess.run(["qemu-system-x86_64", "-accel", "help"], capture_output=True,
                            text=True).stdout
    if "tcg" not in accels.split():
        skip("this QEMU has no TCG accelerator")
    with open("/proc/meminfo") as f:
        available = next((int(line.split()[1]) for line in f
                          if line.startswith("MemAvailable:")), 0)
    if available < 600 * 1024:
        skip(f"{available // 1024} MiB of memory available; the guest needs about 600 MiB")
    kernel = subprocess.run(["bash", args.kernel_script], capture_output=True, text=True)
    if kernel.returncode != 0:
        skip(kernel.stderr.strip().splitlines()[-1] if kernel.stderr.strip()
             else "no guest kernel")
    kernel_dir = kernel.stdout.strip()
    if args.check:
        return 0

    if args.suite == "uart":
        script = case_script(uart_cases())
    else:
        script = UNPLUG_SCRIPT + case_script(usb_cases())
    checks = run_suite(args, kernel_dir, args.suite, script)
    return 1 if checks.failures or checks.count == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
