#!/usr/bin/env python3
"""Boots OVMF in QEMU from a FAT folder holding flashdrv.efi, tflash.efi and the
test application; the UEFI shell's startup.nsh runs tflash without the driver,
loads the driver, runs tflash twice, runs the application and powers off.
Passes when every expected check reports PASS over the serial console, none
reports FAIL, tflash said and returned what it should, and the application
finishes."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

EXPECTED_PASSES = ["arith64", "smi-registers", "locate", "header15", "header17", "switch-defaults", "switch-roundtrip",
                   "return-status", "no-flash-service", "settings-variable", "log-file", "power-no-ac",
                   "multi-fd-lpc", "image-info", "secure-image", "driver-handle", "component-name", "unload"]
# The x64 machine has memory above 4 GB, where firmware may place pool.
EXPECTED_PASSES_BY_ARCH = {"x64": ["memory-above-4g"], "ia32": []}
# EFI_STATUS is pointer-wide: the error bit is the top bit of the native word.
RETURN_STATUS_7 = {"x64": "0x8000000000000007", "ia32": "0x80000007"}

# The settings a previous program leaves for the driver: the shell stores them
# as raw bytes (=H), the application's operation 5 must consume them.
SETTINGS_TEXT = b"[Log_file]\r\nFlag=1\r\nLevel=4\r\n[Others]\r\nVerifyErrorRetry=9\r\n"
SET_SETTINGS = "setvar FlashINISettings -guid 382AF2BB-FFFF-ABCD-AAEE-CCE099338877 -bs =H" + SETTINGS_TEXT.hex().upper()

# tflash before the driver is loaded, its usage listing, and an update on a
# firmware without the flash service; the shell's lasterror after each. tflash
# runs before the settings variable is set: its settings load would take it.
# The shell answers a "-?" anywhere on a command line with its own help, so
# the usage listing is asked for with "/?".
TFLASH_RUNS = [("no-driver", r"fs0:\tflash.efi NEW.ROM"), ("usage", r"fs0:\tflash.efi /?"),
               ("no-flash-service", r"fs0:\tflash.efi NEW.ROM -N")]
TFLASH_NSH = [line for name, command in TFLASH_RUNS for line in (command, f"echo TFLASH {name} %lasterror%")]
STARTUP_NSH = "\r\n".join(["fs0:", TFLASH_NSH[0], TFLASH_NSH[1], r"load fs0:\flashdrv.efi"] + TFLASH_NSH[2:] +
                           [SET_SETTINGS, r"fs0:\flashtest.efi", "reset -s", ""])
# What each tflash run must print, and its exit status as the shell keeps it
# (EFI_NOT_FOUND, success, and code 4 "error before flash" of the driver's
# return status): the x64 shell drops the error bit (bit 63), the IA32 shell
# keeps bit 31.
TFLASH_TEXT = {"no-driver": "Error: The flash driver is not loaded. Load it first: load flashdrv.efi",
               "usage": "-VRT:Times        When verify error, retry how many times.",
               "no-flash-service": "Error: The platform's flash service did not answer; nothing was written."}
TFLASH_STATUS = {"x64": {"no-driver": 0xE, "usage": 0, "no-flash-service": 0x4},
                 "ia32": {"no-driver": 0x8000000E, "usage": 0, "no-flash-service": 0x80000004}}
PAGE_PROMPT = b"Press a key to continue"

# The "No AC" warning of the power check: 80 blanks, then 80-column lines.
RULE = "#" + "=" * 78 + "#"
NO_AC_BANNER = " " * 80 + RULE + "#" + " " * 27 + "Warning: No AC Connected" + " " * 27 + "#" + \
    "# This process requires AC power to avoid an accidental power-off during an    #" + \
    "# update." + " " * 70 + "#" + RULE
LOG_NAME = "TarvenFlashDriver.Log"

# Firmware files per architecture, from the ovmf and ovmf-ia32 packages. The
# IA32 build that ships is the Secure Boot one, which needs SMM and a secure
# flash device.
FIRMWARE = {
    "x64": ("ovmf", "OVMF_CODE_4M.fd", "OVMF_VARS_4M.fd"),
    "ia32": ("ovmf-ia32", "OVMF32_CODE_4M.secboot.fd", "OVMF32_VARS_4M.fd"),
}


def firmware_files(arch):
    package, code_name, vars_name = FIRMWARE[arch]
    listing = subprocess.run(["dpkg", "-L", package], capture_output=True, text=True).stdout.split()
    found = {os.path.basename(p): p for p in listing if p.endswith(".fd")}
    if code_name not in found or vars_name not in found:
        sys.exit(f"{code_name} / {vars_name} not found in package {package} (run scripts/bootstrap)")
    return found[code_name], found[vars_name]


def qemu_command(arch, code, variables, folder):
    # x64 gets memory above 4 GB (the guest touches only what it uses).
    memory = "5G" if arch == "x64" else "256"
    common = ["-m", memory, "-nographic", "-no-reboot", "-net", "none",
              "-drive", f"if=pflash,format=raw,readonly=on,file={code}",
              "-drive", f"if=pflash,format=raw,file={variables}",
              "-drive", f"format=raw,file=fat:rw:{folder}"]
    if arch == "x64":
        return ["qemu-system-x86_64", "-machine", "q35"] + common
    return ["qemu-system-i386", "-machine", "q35,smm=on",
            "-global", "driver=cfi.pflash01,property=secure,value=on"] + common


def console_lines(raw):
    text = raw.decode("latin-1")
    text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", text)
    return [line.strip() for line in re.split(r"[\r\n]+", text) if line.strip()]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--arch", choices=FIRMWARE, required=True)
    parser.add_argument("--driver", required=True)
    parser.add_argument("--app", required=True)
    parser.add_argument("--tflash", required=True)
    parser.add_argument("--timeout", type=float, default=120)
    args = parser.parse_args()

    code, vars_template = firmware_files(args.arch)
    work = tempfile.mkdtemp(prefix=f"flashtest-{args.arch}-")
    try:
        folder = os.path.join(work, "fat")
        os.mkdir(folder)
        shutil.copy(args.driver, os.path.join(folder, "flashdrv.efi"))
        shutil.copy(args.app, os.path.join(folder, "flashtest.efi"))
        shutil.copy(args.tflash, os.path.join(folder, "tflash.efi"))
        with open(os.path.join(folder, "NEW.ROM"), "wb") as f:
            f.write(bytes(range(256)) * 256)
        with open(os.path.join(folder, "startup.nsh"), "w", newline="") as f:
            f.write(STARTUP_NSH)
        variables = os.path.join(work, "vars.fd")
        shutil.copy(vars_template, variables)
        os.chmod(variables, 0o644)

        command = qemu_command(args.arch, code, variables, folder)
        print(" ".join(command), flush=True)
        started = time.monotonic()
        qemu = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        # The usage listing stops at a page prompt until a key arrives over
        # the serial console: answer each prompt as it shows up.
        chunks = []

        def read_console():
            while True:
                data = os.read(qemu.stdout.fileno(), 4096)
                if not data:
                    return
                chunks.append(data)
                seen = b"".join(chunks).count(PAGE_PROMPT)
                if seen > read_console.answered:
                    read_console.answered = seen
                    qemu.stdin.write(b" ")
                    qemu.stdin.flush()
        read_console.answered = 0
        reader = threading.Thread(target=read_console, daemon=True)
        reader.start()
        timed_out = False
        try:
            qemu.wait(timeout=args.timeout)
        except subprocess.TimeoutExpired:
            timed_out = True
            qemu.kill()
            qemu.wait()
        reader.join(timeout=5)
        output = b"".join(chunks)
        elapsed = time.monotonic() - started
        # The driver created its log through the firmware's FAT driver. QEMU's
        # folder-backed FAT passes new files back to the host folder but not
        # reliably their data, so the application checks the content in the
        # guest and the host only sees that the file is there.
        log_created = os.path.exists(os.path.join(folder, LOG_NAME))
    finally:
        shutil.rmtree(work, ignore_errors=True)

    lines = console_lines(output)
    report = [line for line in lines if re.match(r"(PASS|FAIL|INFO|FLASHTEST|TFLASH) ", line)]
    print("\n".join(report))
    print(f"boot took {elapsed:.1f} s")

    problems = []
    if timed_out:
        problems.append(f"QEMU killed after {args.timeout:.0f} s")
    elif qemu.returncode != 0:
        problems.append(f"QEMU exited with {qemu.returncode}")
    problems += [f"failed: {line}" for line in report if line.startswith("FAIL ")]
    passed = {line.split()[1] for line in report if line.startswith("PASS ")}
    expected = EXPECTED_PASSES + EXPECTED_PASSES_BY_ARCH[args.arch]
    problems += [f"no PASS {name}" for name in expected if name not in passed]
    if not any(line.startswith("FLASHTEST DONE") for line in report):
        problems.append("the application did not finish")
    # OVMF's FADT names the SMI command port, so the load finds it and prints
    # no port error. Nothing answers the platform queries, so the load's
    # initialisation fails and the session set-up refuses at once: it never
    # gets as far as the secure-boot rule and its message.
    run = lines[next((i for i, line in enumerate(lines) if "flashdrv.efi" in line), 0):]
    problems += [f"driver message: {line}" for line in run if re.match(r"Error: .* not found!", line)]
    if "Flash process will be terminated!" in run:
        problems.append("the session set-up went on after a failed initialisation")
    plain = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", output.decode("latin-1")).replace("\r", "").replace("\n", "")
    if NO_AC_BANNER not in plain:
        problems.append("the power check's No AC banner is not on the console")
    if not log_created:
        problems.append(f"no {LOG_NAME} in the FAT folder")
    status_lines = [line for line in report if line.startswith("INFO return-status ")]
    if status_lines and status_lines[0].split()[-1] != RETURN_STATUS_7[args.arch]:
        problems.append(f"return status {status_lines[0].split()[-1]}, expected {RETURN_STATUS_7[args.arch]}")
    for name, _ in TFLASH_RUNS:
        if TFLASH_TEXT[name] not in lines:
            problems.append(f"tflash {name}: no line '{TFLASH_TEXT[name]}'")
        status = [line.split()[-1] for line in lines if line.startswith(f"TFLASH {name} ")]
        if not status or not re.fullmatch(r"0x[0-9A-Fa-f]+|\d+", status[-1]):
            problems.append(f"tflash {name}: no exit status reported")
        elif int(status[-1], 0) != TFLASH_STATUS[args.arch][name]:
            problems.append(f"tflash {name}: exit status {status[-1]}, expected {TFLASH_STATUS[args.arch][name]:#x}")
    if problems:
        print("--- console (last 60 lines) ---")
        print("\n".join(lines[-60:]))
        print("--- problems ---")
        print("\n".join(problems))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
