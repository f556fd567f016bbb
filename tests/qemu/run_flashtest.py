#!/usr/bin/env python3
"""Boots OVMF in QEMU from a FAT folder holding flashdrv.efi and the test
application; the UEFI shell's startup.nsh loads the driver, runs the
application and powers off. Passes when every expected check reports PASS over
the serial console, none reports FAIL, and the application finishes."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

EXPECTED_PASSES = ["arith64", "smi-registers", "locate", "header15", "header17", "switch-defaults", "switch-roundtrip",
                   "return-status", "no-flash-service", "settings-variable", "log-file", "power-no-ac",
                   "multi-fd-lpc", "image-info", "secure-image", "secure-no-service", "driver-handle", "component-name", "unload"]
# The x64 machine has memory above 4 GB, where firmware may place pool.
EXPECTED_PASSES_BY_ARCH = {"x64": ["memory-above-4g"], "ia32": []}
# EFI_STATUS is pointer-wide: the error bit is the top bit of the native word.
RETURN_STATUS_7 = {"x64": "0x8000000000000007", "ia32": "0x80000007"}

# The settings a previous program leaves for the driver: the shell stores them
# as raw bytes (=H), the application's operation 5 must consume them.
SETTINGS_TEXT = b"[Log_file]\r\nFlag=1\r\nLevel=4\r\n[Others]\r\nVerifyErrorRetry=9\r\n"
SET_SETTINGS = "setvar FlashINISettings -guid 382AF2BB-FFFF-ABCD-AAEE-CCE099338877 -bs =H" + SETTINGS_TEXT.hex().upper()

STARTUP_NSH = "\r\n".join(["fs0:", r"load fs0:\flashdrv.efi", SET_SETTINGS, r"fs0:\flashtest.efi", "reset -s", ""])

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
    parser.add_argument("--timeout", type=float, default=120)
    args = parser.parse_args()

    code, vars_template = firmware_files(args.arch)
    work = tempfile.mkdtemp(prefix=f"flashtest-{args.arch}-")
    try:
        folder = os.path.join(work, "fat")
        os.mkdir(folder)
        shutil.copy(args.driver, os.path.join(folder, "flashdrv.efi"))
        shutil.copy(args.app, os.path.join(folder, "flashtest.efi"))
        with open(os.path.join(folder, "startup.nsh"), "w", newline="") as f:
            f.write(STARTUP_NSH)
        variables = os.path.join(work, "vars.fd")
        shutil.copy(vars_template, variables)
        os.chmod(variables, 0o644)

        command = qemu_command(args.arch, code, variables, folder)
        print(" ".join(command), flush=True)
        started = time.monotonic()
        qemu = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        timed_out = False
        try:
            output, _ = qemu.communicate(timeout=args.timeout)
        except subprocess.TimeoutExpired:
            timed_out = True
            qemu.kill()
            output, _ = qemu.communicate()
        elapsed = time.monotonic() - started
        # The driver created its log through the firmware's FAT driver. QEMU's
        # folder-backed FAT passes new files back to the host folder but not
        # reliably their data, so the application checks the content in the
        # guest and the host only sees that the file is there.
        log_created = os.path.exists(os.path.join(folder, LOG_NAME))
    finally:
        shutil.rmtree(work, ignore_errors=True)

    lines = console_lines(output)
    report = [line for line in lines if re.match(r"(PASS|FAIL|INFO|FLASHTEST) ", line)]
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
    if problems:
        print("--- console (last 60 lines) ---")
        print("\n".join(lines[-60:]))
        print("--- problems ---")
        print("\n".join(problems))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
