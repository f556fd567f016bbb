#!/usr/bin/env python3
"""Checks an EFI image the way firmware and packaging tools will see it.

Always: PE signature, machine, PE32 vs PE32+, EFI subsystem, no import, delay
import or TLS directory, relocations not stripped, and any base relocation data
in a .reloc section.
--require-relocations: the image holds absolute addresses (a protocol table),
    so a non-empty .reloc section must exist for the firmware to relocate it.
--no-signatures: none of the signatures the driver searches for in firmware
    answers and images appears complete in the file.
--flash-block: the marker and the four embedded data areas that packaging
    tools patch, at their fixed offsets, inside one writable section.

Prints one line per failed check and exits 1 on any failure.
"""
import argparse
import os
import struct
import sys

MACHINES = {"x64": (0x8664, 0x20B), "ia32": (0x14C, 0x10B)}
SUBSYSTEMS = {"application": 10, "driver": 11}
DIR_IMPORT, DIR_BASERELOC, DIR_TLS, DIR_DELAY_IMPORT = 1, 5, 9, 13
FILE_RELOCS_STRIPPED = 0x0001
SCN_MEM_WRITE = 0x80000000

SIGNATURES = [b"$CMDFILT", b"$FINISHI", b"$ROM_PACK", b"$EXT_PACK", b"$CHKCNDI", b"$CHKCNDO", b"$VER", b"$VORTA",
              b"$_TFLASH_BIOSIMG", b"$_TFLASH_INI_IMG", b"$_TFLASH_EC_IMG_", b"$BVDT", b"$TSB", b"pTA$"]

MARKER = b"T#EFI#DRV_1.2d".ljust(16, b"\0")
BLANK_TAG = b" " * 16
# (offset from the marker, tag as stored in the file, capacity)
AREAS = [(40, BLANK_TAG, 0), (80, BLANK_TAG, 65536), (65640, BLANK_TAG, 0), (65680, b"$_TFLASH_BIOSCER", 1024)]
BLOCK_END = 66728


class Image:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("no MZ header")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        (self.machine, sections, _, _, _, optional_size,
         self.characteristics) = struct.unpack_from("<HHIIIHH", data, pe + 4)
        optional = pe + 24
        self.magic = struct.unpack_from("<H", data, optional)[0]
        self.subsystem = struct.unpack_from("<H", data, optional + 68)[0]
        directories = optional + (112 if self.magic == 0x20B else 96)
        count = struct.unpack_from("<I", data, directories - 4)[0]
        self.directories = [struct.unpack_from("<II", data, directories + 8 * i) for i in range(count)]
        self.sections = []
        table = optional + optional_size
        for i in range(sections):
            name, vsize, rva, raw_size, raw_offset = struct.unpack_from("<8sIIII", data, table + 40 * i)
            flags = struct.unpack_from("<I", data, table + 40 * i + 36)[0]
            self.sections.append({"name": name.rstrip(b"\0").decode("ascii", "replace"), "rva": rva,
                                  "vsize": vsize, "raw_offset": raw_offset, "raw_size": raw_size, "flags": flags})

    def directory(self, index):
        return self.directories[index] if index < len(self.directories) else (0, 0)

    def section_at_rva(self, rva):
        for s in self.sections:
            if s["rva"] <= rva < s["rva"] + max(s["vsize"], s["raw_size"]):
                return s
        return None

    def section_at_file_range(self, start, end):
        for s in self.sections:
            if s["raw_offset"] <= start and end <= s["raw_offset"] + min(s["raw_size"], s["vsize"]):
                return s
        return None


def check_structure(image, arch, subsystem, require_relocations):
    errors = []
    machine, magic = MACHINES[arch]
    if image.machine != machine:
        errors.append(f"machine 0x{image.machine:X}, expected 0x{machine:X}")
    if image.magic != magic:
        errors.append(f"optional header magic 0x{image.magic:X}, expected 0x{magic:X}")
    if image.subsystem != SUBSYSTEMS[subsystem]:
        errors.append(f"subsystem {image.subsystem}, expected {SUBSYSTEMS[subsystem]}")
    for index, what in ((DIR_IMPORT, "import"), (DIR_DELAY_IMPORT, "delay import"), (DIR_TLS, "TLS")):
        if image.directory(index) != (0, 0):
            errors.append(f"{what} directory present: {image.directory(index)}")
    if image.characteristics & FILE_RELOCS_STRIPPED:
        errors.append("relocations stripped: firmware cannot load the image at another address")
    rva, size = image.directory(DIR_BASERELOC)
    if size:
        section = image.section_at_rva(rva)
        if section is None or section["name"] != ".reloc":
            errors.append(f"base relocations at RVA 0x{rva:X} are not in a .reloc section")
    elif require_relocations:
        errors.append("no .reloc section: the image's absolute addresses cannot be relocated")
    return errors


def check_signatures(image):
    return [f"complete signature {s.decode()} at file offset 0x{image.data.find(s):X}"
            for s in SIGNATURES if s in image.data]


def check_flash_block(image):
    data = image.data
    marker = data.find(MARKER)
    if marker < 0:
        return ["marker T#EFI#DRV_1.2d not found"]
    errors = []
    if data.find(MARKER, marker + 1) >= 0:
        errors.append("marker found twice")
    if image.section_at_file_range(marker, marker + BLOCK_END) is None:
        return errors + [f"block at file offset 0x{marker:X} does not lie whole inside one section's file data"]
    if not image.section_at_file_range(marker, marker + BLOCK_END)["flags"] & SCN_MEM_WRITE:
        errors.append("block is not in a writable section")
    if data[marker + 16:marker + 20] != b"    ":
        errors.append(f"bytes 16..19 are {data[marker + 16:marker + 20]!r}, expected four blanks")
    if any(data[marker + 20:marker + 40]):
        errors.append("bytes 20..39 are not zero")
    for offset, tag, capacity in AREAS:
        at = marker + offset
        found_tag = data[at:at + 16]
        found_capacity, found_size = struct.unpack_from("<II", data, at + 16)
        if found_tag != tag:
            errors.append(f"area at {offset}: tag {found_tag!r}, expected {tag!r}")
        if found_capacity != capacity:
            errors.append(f"area at {offset}: capacity {found_capacity}, expected {capacity}")
        if found_size != 0:
            errors.append(f"area at {offset}: size {found_size}, expected 0")
    return errors


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("image")
    parser.add_argument("--arch", choices=MACHINES, required=True)
    parser.add_argument("--subsystem", choices=SUBSYSTEMS, required=True)
    parser.add_argument("--require-relocations", action="store_true")
    parser.add_argument("--no-signatures", action="store_true")
    parser.add_argument("--flash-block", action="store_true")
    parser.add_argument("--remove-on-failure", action="store_true",
                        help="delete a failing image so that the build makes it again")
    args = parser.parse_args()

    with open(args.image, "rb") as f:
        data = f.read()
    try:
        image = Image(data)
    except (ValueError, struct.error) as e:
        errors = [f"not a PE image: {e}"]
    else:
        errors = check_structure(image, args.arch, args.subsystem, args.require_relocations)
        if args.no_signatures:
            errors += check_signatures(image)
        if args.flash_block:
            errors += check_flash_block(image)
    for e in errors:
        print(f"{args.image}: {e}")
    if errors and args.remove_on_failure:
        os.remove(args.image)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
