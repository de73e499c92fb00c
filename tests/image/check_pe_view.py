#!/usr/bin/env python3
"""Checks the PE32+ view of a built boot image file with a PE reader of its
own, against the linked protected-mode image: the DOS header with the
marker, the PE signature, the COFF and optional headers field by field, the
section table that maps the boot-protocol layout one to one (virtual address
= file offset), the 0xff bytes behind the table, the .compat table, the SBAT
record, the entries, the empty data directories. Then: binutils' objdump
reads the same view; make_image refuses a linked image with a relocation
that firmware would have to redo (the view carries no base relocations);
and sbsign/sbverify with the firmware's test key sign and verify the file,
the signature landing at its end with data directory 4 naming it.
"""
import argparse
import os
import re
import shutil
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "support"))
sys.path.insert(0, HERE)
import elf_tools  # noqa: E402
from check_image import Checker, align_up, eq, expect  # noqa: E402

PM_OFFSET = 0x5000
PAGE = 0x1000
FILE_ALIGNMENT = 0x200
LOADER_HEADER = 0x1f1
TEST_KEY = "/usr/share/ovmf/PkKek-1-snakeoil.key"
TEST_CERT = "/usr/share/ovmf/PkKek-1-snakeoil.pem"
TEST_KEY_PASSWORD = "snakeoil"

COFF = struct.Struct("<HHIIIHH")
COFF_FIELDS = ("machine", "number_of_sections", "time_date_stamp", "pointer_to_symbol_table",
               "number_of_symbols", "size_of_optional_header", "characteristics")
OPTIONAL = struct.Struct("<HBBIIIIIQIIHHHHHHIIIIHHQQQQII")
OPTIONAL_FIELDS = (
    "magic", "major_linker_version", "minor_linker_version", "size_of_code",
    "size_of_initialized_data", "size_of_uninitialized_data", "address_of_entry_point",
    "base_of_code", "image_base", "section_alignment", "file_alignment",
    "major_operating_system_version", "minor_operating_system_version", "major_image_version",
    "minor_image_version", "major_subsystem_version", "minor_subsystem_version",
    "win32_version_value", "size_of_image", "size_of_headers", "check_sum", "subsystem",
    "dll_characteristics", "size_of_stack_reserve", "size_of_stack_commit",
    "size_of_heap_reserve", "size_of_heap_commit", "loader_flags", "number_of_rva_and_sizes")
SECTION = struct.Struct("<8sIIIIIIHHI")
SECTION_FIELDS = ("name", "virtual_size", "virtual_address", "size_of_raw_data",
                  "pointer_to_raw_data", "pointer_to_relocations", "pointer_to_line_numbers",
                  "number_of_relocations", "number_of_line_numbers", "characteristics")

READ_ONLY_DATA = 0x42000040   # initialised data, discardable, readable
CODE = 0x60000020             # code, executable, readable
DATA = 0xC0000040             # initialised data, readable, writable
CERTIFICATE_DIRECTORY = 4


def run(*args, **kw):
    return subprocess.run(args, check=True, capture_output=True, **kw).stdout


class PeView:
    """The PE view of a file, read with nothing but the layouts."""

    def __init__(self, data):
        self.data = data
        self.lfanew = struct.unpack_from("<I", data, 0x3C)[0]
        self.signature = data[self.lfanew:self.lfanew + 4]
        coff_at = self.lfanew + 4
        self.coff_offset = coff_at
        self.coff = dict(zip(COFF_FIELDS, COFF.unpack_from(data, coff_at)))
        self.optional_offset = coff_at + COFF.size
        self.optional = dict(zip(OPTIONAL_FIELDS, OPTIONAL.unpack_from(data, self.optional_offset)))
        self.directory_offset = self.optional_offset + OPTIONAL.size
        count = self.optional["number_of_rva_and_sizes"]
        self.directories = [struct.unpack_from("<II", data, self.directory_offset + 8 * i)
                            for i in range(count)]
        self.section_table_offset = self.optional_offset + self.coff["size_of_optional_header"]
        self.sections = []
        for i in range(self.coff["number_of_sections"]):
            fields = dict(zip(SECTION_FIELDS, SECTION.unpack_from(data, self.section_table_offset + 40 * i)))
            fields["name"] = fields["name"].rstrip(b"\0").decode()
            self.sections.append(fields)
        self.section_table_end = self.section_table_offset + 40 * len(self.sections)

    def section(self, name):
        found = [s for s in self.sections if s["name"] == name]
        if len(found) != 1:
            raise KeyError(f"PE section {name}: {len(found)} found")
        return found[0]


class Subject:
    def __init__(self, args):
        self.args = args
        self.elf = elf_tools.read(args.elf)
        with open(args.image, "rb") as f:
            self.file = f.read()
        self.pe = PeView(self.file)
        self.sym = lambda name: self.elf.symbol(name).value
        sbat, data = self.elf.section(".sbat"), self.elf.section(".data")
        # What the view must say, from the linked image.
        self.sbat_start, self.data_start, self.data_bytes = sbat.addr, data.addr, data.size
        self.image_span = self.sym("image_span")
        self.entry = PM_OFFSET + self.sym("pe_image_entry")
        self.compat_entry = PM_OFFSET + self.sym("compat_pe_entry_32")


def checks(s):
    pe, f = s.pe, s.file

    def dos_header():
        eq(f[0:2], b"MZ", "DOS magic")
        eq(f[2:0x38], bytes(0x36), "DOS header bytes 0x02-0x37")
        eq(struct.unpack_from("<I", f, 0x38)[0], 0x818223CD, "kernel_pe_marker")
        eq(pe.lfanew, 0x40, "e_lfanew")

    def pe_signature():
        eq(pe.signature, b"PE\0\0", "PE signature at 0x40")
        eq(pe.coff_offset, 0x44, "COFF header offset")
        eq(pe.optional_offset, 0x58, "optional header offset")
        eq(pe.section_table_offset, 0xF8, "section table offset")

    def coff_header():
        expected = {"machine": 0x8664, "number_of_sections": 5, "time_date_stamp": 0,
                    "pointer_to_symbol_table": 0, "number_of_symbols": 1,
                    "size_of_optional_header": 0xA0, "characteristics": 0x206}
        for name, value in expected.items():
            eq(pe.coff[name], value, f"COFF {name}")

    def optional_header():
        expected = {
            "magic": 0x20B, "major_linker_version": 2, "minor_linker_version": 0x14,
            "size_of_code": s.data_start, "size_of_initialized_data": s.image_span - s.data_start,
            "size_of_uninitialized_data": 0, "address_of_entry_point": s.entry,
            "base_of_code": PM_OFFSET, "image_base": 0, "section_alignment": PAGE,
            "file_alignment": FILE_ALIGNMENT, "major_operating_system_version": 0,
            "minor_operating_system_version": 0, "major_image_version": 3, "minor_image_version": 0,
            "major_subsystem_version": 0, "minor_subsystem_version": 0, "win32_version_value": 0,
            "size_of_image": PM_OFFSET + s.image_span, "size_of_headers": 0x1000, "check_sum": 0,
            "subsystem": 10, "dll_characteristics": 0x100, "size_of_stack_reserve": 0,
            "size_of_stack_commit": 0, "size_of_heap_reserve": 0, "size_of_heap_commit": 0,
            "loader_flags": 0, "number_of_rva_and_sizes": 6,
        }
        eq(set(expected), set(OPTIONAL_FIELDS), "every optional-header field has its value")
        for name, value in expected.items():
            eq(pe.optional[name], value, f"optional header {name}")
        eq(s.data_start, s.sbat_start + PAGE, "SizeOfCode covers .text and .sbat")

    def data_directories():
        # The build leaves every entry empty; signing fills the certificate table's.
        eq(pe.directories, [(0, 0)] * 6, "data directories")
        eq(pe.directory_offset + 6 * 8, pe.section_table_offset, "end of the data directories")

    def section_table():
        zero = {"pointer_to_relocations": 0, "pointer_to_line_numbers": 0,
                "number_of_relocations": 0, "number_of_line_numbers": 0}
        expected = [
            (".setup", 0x1000, 0x3000, 0x3000, READ_ONLY_DATA),
            (".compat", 0x4000, 0x1000, 0x1000, READ_ONLY_DATA),
            (".text", PM_OFFSET, s.sbat_start, s.sbat_start, CODE),
            (".sbat", PM_OFFSET + s.sbat_start, 0x1000, 0x1000, READ_ONLY_DATA),
            (".data", PM_OFFSET + s.data_start, s.image_span - s.data_start, s.data_bytes, DATA),
        ]
        eq(len(pe.sections), 5, "number of sections")
        for got, (name, address, virtual_size, raw_size, flags) in zip(pe.sections, expected):
            want = dict(zero, name=name, virtual_address=address, pointer_to_raw_data=address,
                        virtual_size=virtual_size, size_of_raw_data=raw_size, characteristics=flags)
            for field in SECTION_FIELDS:
                eq(got[field], want[field], f"{name} {field}")
        eq(pe.section_table_end, 0x1C0, "end of the section table")

    def one_to_one_mapping():
        previous_end = pe.optional["size_of_headers"]
        for sec in pe.sections:
            name, va, raw = sec["name"], sec["virtual_address"], sec["size_of_raw_data"]
            eq(va, sec["pointer_to_raw_data"], f"{name}: virtual address = file offset")
            eq(va % PAGE, 0, f"{name} alignment")
            eq(raw % FILE_ALIGNMENT, 0, f"{name} stored size in file-alignment units")
            expect(raw <= sec["virtual_size"], f"{name}: stored part beyond its size")
            eq(va, previous_end, f"{name} follows the previous section")
            expect(va + raw <= len(f), f"{name} stored bytes beyond the file")
            previous_end = va + align_up(sec["virtual_size"], PAGE)
        eq(previous_end, pe.optional["size_of_image"], "the last section ends at SizeOfImage")
        data = pe.section(".data")
        eq(data["pointer_to_raw_data"] + data["size_of_raw_data"], len(f), ".data's stored bytes end the file")
        # Both readers find head32_entry at file offset 0x5000.
        eq(pe.section(".text")["virtual_address"], (f[0x1F1] + 1) * 512, ".text at the protected-mode image")
        eq(s.sym("head32_entry"), 0, "head32_entry at the start of the protected-mode image")

    def fill_behind_section_table():
        eq(f[pe.section_table_end:LOADER_HEADER], b"\xff" * (LOADER_HEADER - 0x1C0), "0x1c0-0x1f0")
        eq(f[0x1FE:0x200], b"\x55\xaa", "boot-sector signature")
        eq(f[0x202:0x206], b"HdrS", "loader_header still in place")

    def compat_table():
        eq(f[0x4000:0x4008], struct.pack("<BBHI", 1, 8, 0x014C, s.compat_entry), ".compat entry record")
        eq(f[0x4008:0x4010], bytes(8), ".compat end record")
        version_at = struct.unpack_from("<H", f, 0x20E)[0] + 0x200
        eq(f[0x4010:version_at], bytes(version_at - 0x4010), ".compat page up to the version text")

    def entries():
        text = s.elf.section(".text")
        for name in ("pe_image_entry", "compat_pe_entry_32"):
            symbol = s.elf.symbol(name)
            eq(symbol.info & 0xF, 2, f"{name} is a function")
            expect(text.addr <= symbol.value < text.end, f"{name} outside the code")
            expect(text.flags & elf_tools.SHF_EXECINSTR, ".text not executable")
        pe_text = pe.section(".text")
        for what, rva in (("AddressOfEntryPoint", pe.optional["address_of_entry_point"]),
                          (".compat entry", struct.unpack_from("<I", f, 0x4004)[0])):
            expect(pe_text["virtual_address"] <= rva < pe_text["virtual_address"] + pe_text["virtual_size"],
                   f"{what} {rva:#x} outside the PE .text")
        # Loaders are sent to the hand-over entry exactly when the image has
        # one: the 32-bit entry's offset in the protected-mode image, the
        # 64-bit one 0x200 bytes further, both in the code.
        if s.elf.has_symbol("handover_entry_32"):
            entry32 = s.elf.symbol("handover_entry_32")
            entry64 = s.elf.symbol("handover_entry_64")
            eq(struct.unpack_from("<I", f, 0x264)[0], entry32.value, "loader_header.fw_handover_entry")
            eq(entry64.value - entry32.value, 0x200, "handover_entry_64 behind handover_entry_32")
            for symbol in (entry32, entry64):
                expect(text.addr <= symbol.value < text.end, f"hand-over entry {symbol.value:#x} outside the code")
        else:
            eq(struct.unpack_from("<I", f, 0x264)[0], 0, "loader_header.fw_handover_entry")

    def sbat_record():
        sbat = pe.section(".sbat")
        page = f[sbat["pointer_to_raw_data"]:sbat["pointer_to_raw_data"] + 0x1000]
        text = page[:page.index(b"\0")]
        eq(page[len(text):], bytes(0x1000 - len(text)), "zero bytes behind the SBAT record")
        lines = text.decode("ascii").split("\n")
        eq(lines[-1], "", "the record ends with a line end")
        lines = lines[:-1]
        eq(len(lines), 2, "SBAT lines")
        fields = [line.split(",") for line in lines]
        for line, parts in zip(lines, fields):
            eq(len(parts), 6, f"fields of {line!r}")
            expect(all(parts), f"empty field in {line!r}")
            expect(re.fullmatch(r"[1-9][0-9]*", parts[1]), f"generation of {line!r}")
            expect(all(0x20 <= ord(c) < 0x7F for c in line), f"unprintable byte in {line!r}")
        eq(fields[0][:5], ["sbat", "1", "SBAT Version", "sbat", "1"], "the format's own record")
        if s.args.sbat_format_url:
            eq(fields[0][5], s.args.sbat_format_url, "the format's description address")
        if s.args.sbat_component:
            eq(lines[1], s.args.sbat_component, "the component record")
        print(f"     SBAT record: {len(text)} bytes, component {lines[1]!r}")

    def sbat_refusals():
        # make_image pack refuses a component line that is not six
        # well-formed fields, or a record too long for its page.
        work = os.path.join(s.args.work, "sbat")
        os.makedirs(work, exist_ok=True)
        cases = [
            ("five fields", "--sbat-component", "zelno,1,Zelno,zelno,1"),
            ("seven fields", "--sbat-component", "zelno,1,Zelno,zelno,1,x,y"),
            ("empty field", "--sbat-component", "zelno,1,,zelno,1,x"),
            ("generation 0", "--sbat-component", "zelno,0,Zelno,zelno,1,x"),
            ("generation not a number", "--sbat-component", "zelno,one,Zelno,zelno,1,x"),
            ("line end inside", "--sbat-component", "zelno,1,Zelno,zelno,1,x\nmore,1,a,b,c,d"),
            ("control byte", "--sbat-component", "zelno,1,Zel\tno,zelno,1,x"),
            ("too long", "--sbat-component", "zelno,1,Zelno,zelno,1," + "x" * 4096),
            ("comma in the URL", "--sbat-format-url", "https://a,b"),
        ]
        for what, option, value in cases:
            out = os.path.join(work, "payload")
            for stale in (out + ".S", out + ".zst"):
                if os.path.exists(stale):
                    os.remove(stale)
            result = subprocess.run([s.args.make_image, "pack", "--kernel", s.args.kernel, "--asm", out + ".S",
                                     "--payload", out + ".zst", option, value], capture_output=True, text=True)
            expect(result.returncode == 1 and result.stderr.startswith("make_image: error: ")
                   and "SBAT" in result.stderr, f"{what}: status {result.returncode}, {result.stderr.strip()}")
            expect(not os.path.exists(out + ".S"), f"{what}: payload.S written")

    def no_base_relocations():
        eq(pe.directories[5], (0, 0), "base-relocation directory")
        expect(not any(sec["name"] == ".reloc" for sec in pe.sections), ".reloc section")
        # The view needs none because the image has only PC-relative ones;
        # make_image must refuse an image with one that would need a fix-up.
        work = os.path.join(s.args.work, "base_relocation")
        os.makedirs(work, exist_ok=True)
        data = bytearray(s.elf.data)
        patched_at = None
        for rela, _target in s.elf.relocation_sections():
            for i, (offset, kind, _sym, _addend) in enumerate(s.elf.relocations(rela)):
                if kind in (elf_tools.R_X86_64_PC32, elf_tools.R_X86_64_PLT32):
                    at = rela.offset + i * 24 + 8
                    data[at:at + 4] = struct.pack("<I", elf_tools.R_X86_64_64)
                    patched_at = (rela.name, offset)
                    break
            if patched_at:
                break
        expect(patched_at, "no PC-relative relocation to turn into an absolute one")
        good_out = os.path.join(work, "unchanged.img")
        run(s.args.make_image, "write", "--kernel", s.args.kernel, "--elf", s.args.elf, "--out", good_out)
        with open(good_out, "rb") as g:
            expect(g.read() == f, "make_image write of the same link gives another file")
        patched = os.path.join(work, "absolute.elf")
        with open(patched, "wb") as out:
            out.write(data)
        result = subprocess.run([s.args.make_image, "write", "--kernel", s.args.kernel, "--elf", patched,
                                 "--out", os.path.join(work, "absolute.img")], capture_output=True, text=True)
        eq(result.returncode, 1, "make_image status for an image that needs a base relocation")
        expect(result.stderr.startswith("make_image: error: ") and "no base relocations" in result.stderr
               and "R_X86_64_64" in result.stderr, f"message: {result.stderr.strip()}")
        expect(not os.path.exists(os.path.join(work, "absolute.img")), "the refused image was written")
        print(f"     refused: {result.stderr.strip()[:120]}...")

    def objdump_reads_it():
        text = run("objdump", "-p", s.args.image, text=True)
        expect("file format pei-x86-64" in text, "objdump does not read a PE32+ x86-64 image")
        fields = dict(re.findall(r"^(\w+)\s+([0-9a-fA-F]+)\b", text, re.M))
        # objdump prints the version numbers in decimal, everything else in hex.
        hex_fields = {"Magic": 0x20B, "AddressOfEntryPoint": s.entry, "BaseOfCode": PM_OFFSET,
                      "ImageBase": 0, "SectionAlignment": PAGE, "FileAlignment": FILE_ALIGNMENT,
                      "SizeOfImage": PM_OFFSET + s.image_span, "SizeOfHeaders": 0x1000,
                      "CheckSum": 0, "Subsystem": 10, "DllCharacteristics": 0x100,
                      "NumberOfRvaAndSizes": 6, "SizeOfCode": s.data_start,
                      "SizeOfInitializedData": s.image_span - s.data_start, "SizeOfUninitializedData": 0}
        decimal_fields = {"MajorLinkerVersion": 2, "MinorLinkerVersion": 0x14, "MajorImageVersion": 3,
                          "MinorImageVersion": 0}
        for name, value in hex_fields.items():
            eq(int(fields[name], 16), value, f"objdump {name}")
        for name, value in decimal_fields.items():
            eq(int(fields[name], 10), value, f"objdump {name}")
        expect(re.search(r"^Entry 4 0+ 0+ Security Directory", text, re.M), "objdump: certificate table not empty")
        headers = run("objdump", "-h", s.args.image, text=True)
        found = re.findall(r"^\s*\d+\s+(\.\w+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)", headers, re.M)
        want = [(sec["name"], sec["size_of_raw_data"], sec["virtual_address"], sec["pointer_to_raw_data"])
                for sec in pe.sections]
        eq([(n, int(z, 16), int(v, 16), int(o, 16)) for n, z, v, o in found], want, "objdump -h sections")

    def signature_round_trip():
        for tool in ("sbsign", "sbverify", "openssl"):
            expect(shutil.which(tool), f"{tool} is not installed (scripts/setup.sh)")
        work = os.path.join(s.args.work, "signing")
        os.makedirs(work, exist_ok=True)
        key = os.path.join(work, "test.key")
        signed = os.path.join(work, "signed.img")
        run("openssl", "rsa", "-in", TEST_KEY, "-passin", "pass:" + TEST_KEY_PASSWORD, "-out", key)
        unsigned = subprocess.run(["sbverify", "--cert", TEST_CERT, s.args.image], capture_output=True, text=True)
        expect(unsigned.returncode != 0, "sbverify accepts the unsigned image")
        run("sbsign", "--key", key, "--cert", TEST_CERT, "--output", signed, s.args.image)
        verified = run("sbverify", "--cert", TEST_CERT, signed, text=True)
        expect("Signature verification OK" in verified, f"sbverify: {verified.strip()}")
        with open(signed, "rb") as g:
            data = g.read()
        view = PeView(data)
        at, size = view.directories[CERTIFICATE_DIRECTORY]
        eq(at, align_up(len(f), 8), "certificate table right behind the stored image")
        eq(at + size, len(data), "the certificate table ends the signed file")
        length, revision, kind = struct.unpack_from("<IHH", data, at)
        eq(revision, 0x0200, "WIN_CERTIFICATE revision")
        eq(kind, 2, "WIN_CERTIFICATE type (PKCS SignedData)")
        eq(align_up(length, 8), size, "certificate table padded to 8 bytes")
        # Apart from the directory entry (and the checksum the signer may
        # write) the signed file holds the image's bytes unchanged.
        entry = view.directory_offset + 8 * CERTIFICATE_DIRECTORY
        checksum = view.optional_offset + 0x40
        original = bytearray(f)
        mine = bytearray(data[:len(f)])
        for lo, hi in ((entry, entry + 8), (checksum, checksum + 4)):
            original[lo:hi] = mine[lo:hi] = bytes(hi - lo)
        expect(mine == original, "signing changed bytes of the image")
        eq(view.sections, pe.sections, "section table after signing")
        print(f"     signed: certificate table {size:#x} bytes at {at:#x}, signature {length:#x} bytes")

    return [(fn.__name__, fn) for fn in (
        dos_header, pe_signature, coff_header, optional_header, data_directories, section_table,
        one_to_one_mapping, fill_behind_section_table, compat_table, entries, sbat_record,
        sbat_refusals, no_base_relocations, objdump_reads_it, signature_round_trip)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--image", required=True)
    parser.add_argument("--elf", required=True)
    parser.add_argument("--kernel", required=True)
    parser.add_argument("--make-image", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--sbat-format-url", default="")
    parser.add_argument("--sbat-component", default="")
    args = parser.parse_args()
    subject = Subject(args)
    return Checker().run(checks(subject))


if __name__ == "__main__":
    sys.exit(main())
