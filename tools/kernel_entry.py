"""Finding out, without the kernel's help, whether a boot entered the
kernel an image carries.

The kernel's entry is e_entry's offset from the kernel's link address, added
to a load address that the image picks at random on a 2 MiB boundary (at or
above 16 MiB, inside RAM), and it is reached with the entry's page
identity-mapped. So the entry lies at one of a few hundred addresses known
in advance, and QEMU's own log of the code it translates, limited to those
addresses, shows when code there first runs and which bytes it holds. A
firmware or loader may run code of its own at one of those addresses
earlier; it counts as the kernel's entry only when the bytes are the
kernel's own entry bytes (the relocation sites among them left out, since
the image rewrites those).

KernelEntry reads the kernel from the image file itself (the loader
header's payload fields, the zstd frame unpacked with the zstd program);
EntryWatch follows one QEMU run.
"""
import dataclasses
import os
import re
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import elf_tools  # noqa: E402

KERNEL_LINK_ADDRESS = 0x1000000
KERNEL_VIRTUAL_MAP_BASE = 0xffffffff80000000
KERNEL_ALIGNMENT = 0x200000
# The image never places the kernel below its link address (16 MiB); the
# watch starts lower all the same, since a range costs nothing.
LOWEST_LOAD_ADDRESS = 0x200000
# How many of the kernel's bytes at its entry must match.
ENTRY_BYTES = 32

# The loader header's fields in the image file.
SETUP_SECTOR_COUNT = 0x1f1
HEADER_MAGIC = 0x202
PAYLOAD_START = 0x248
PAYLOAD_BYTES = 0x24c
# The payload's frame is followed by the unpacked size (4 bytes).
PAYLOAD_TRAILER = 4


class ImageError(ValueError):
    """The file is not an image whose kernel can be read."""


@dataclasses.dataclass
class KernelEntry:
    entry_offset: int     # e_entry - the link address
    expected: bytes       # the kernel's bytes at its entry, as linked
    mask: list            # per byte: True where the image leaves it as linked
    test_kernel: bool     # the bundled test kernel (it carries kernel_seal)

    @classmethod
    def from_image(cls, path, zstd="zstd"):
        with open(path, "rb") as f:
            data = f.read()
        if len(data) < 0x270 or data[HEADER_MAGIC:HEADER_MAGIC + 4] != b"HdrS":
            raise ImageError(f"{path}: not a boot image (no loader header)")
        setup_sectors = data[SETUP_SECTOR_COUNT] or 4
        start, size = struct.unpack_from("<II", data, PAYLOAD_START)
        offset = (setup_sectors + 1) * 512 + start
        if size <= PAYLOAD_TRAILER or offset + size > len(data):
            raise ImageError(f"{path}: the payload fields point outside the file")
        frame = data[offset:offset + size - PAYLOAD_TRAILER]
        try:
            unpacked = subprocess.run([zstd, "-d", "-c", "-q"], input=frame, capture_output=True,
                                      check=True).stdout
        except FileNotFoundError as error:
            raise ImageError(f"the {zstd} program is needed to read the image's kernel") from error
        except subprocess.CalledProcessError as error:
            raise ImageError(f"{path}: the payload does not unpack: "
                             f"{error.stderr.decode(errors='replace').strip()}") from error
        return cls.from_elf(elf_tools.Elf(unpacked))

    @classmethod
    def from_elf(cls, elf):
        entry_offset = elf.entry - KERNEL_LINK_ADDRESS
        virtual = KERNEL_VIRTUAL_MAP_BASE + elf.entry
        stored = [p.vaddr + p.filesz - virtual for p in elf.loads()
                  if p.vaddr <= virtual < p.vaddr + p.filesz]
        if not stored:
            raise ImageError("the kernel's entry point is not stored in a LOAD segment")
        expected = elf.bytes_at(virtual, min(ENTRY_BYTES, stored[0]))
        mask = [True] * len(expected)
        for relocation in elf.all_relocations():
            if relocation.kind in (elf_tools.R_X86_64_64, elf_tools.R_X86_64_32S):
                width = 8 if relocation.kind == elf_tools.R_X86_64_64 else 4
                for i in range(width):
                    at = relocation.offset + i - virtual
                    if 0 <= at < len(mask):
                        mask[at] = False
        return cls(entry_offset=entry_offset, expected=bytes(expected), mask=mask,
                   test_kernel=elf.has_symbol("kernel_seal"))

    def matches(self, found):
        """Whether found (a prefix of the entry's length or shorter: a block
        of code may end early) holds the kernel's bytes."""
        return len(found) <= len(self.expected) and all(
            not keep or a == b for a, b, keep in zip(found, self.expected, self.mask))

    def candidates(self, memory_bytes):
        """Every address at which the entry can lie in RAM of that size: low
        RAM (below 4 GiB) and, for large machines, RAM moved above 4 GiB."""
        addresses = []
        low_end = min(memory_bytes, 1 << 32)
        for base in range(LOWEST_LOAD_ADDRESS, low_end, KERNEL_ALIGNMENT):
            addresses.append(base + self.entry_offset)
        if memory_bytes > (2 << 30):
            high_end = (1 << 32) + memory_bytes
            for base in range(1 << 32, high_end, KERNEL_ALIGNMENT):
                addresses.append(base + self.entry_offset)
        return addresses


# One instruction line of QEMU's "-d in_asm" log (its capstone disassembler):
# the address, then the instruction's bytes in hex (a long instruction goes
# on over lines that hold only bytes).
_INSN_LINE = re.compile(r"^0x([0-9a-f]+): ((?: [0-9a-f]{2})+)(?=\s|$)")


def translated_blocks(text, complete_only=False):
    """(start address, {address: byte}) of each block of code QEMU's log
    shows as translated; complete_only leaves out a last block that may
    still be being written."""
    blocks = []
    parts = text.split("----------------\n")
    if complete_only and parts and not parts[-1].endswith("\n\n"):
        parts = parts[:-1]
    for part in parts:
        start = None
        code = {}
        for line in part.split("\n"):
            match = _INSN_LINE.match(line)
            if not match:
                continue
            address = int(match.group(1), 16)
            if start is None:
                start = address
            for i, pair in enumerate(match.group(2).split()):
                code[address + i] = int(pair, 16)
        if start is not None:
            blocks.append((start, code))
    return blocks


class EntryWatch:
    """Follows one QEMU run for the kernel's entry. QEMU logs (-d in_asm,
    limited by -dfilter to the candidate entry addresses) each block of code
    it translates there, with its bytes: the code is translated when it is
    first run, and again after anything writes to its page, so the image
    placing the kernel and jumping to it always shows as a block at the
    entry. A block counts when its bytes are the kernel's own. The log is
    read on a thread while QEMU runs, so that entry_seconds tells when the
    entry came; finish() reads it a last time."""

    def __init__(self, kernel, memory_bytes, log_path):
        self.kernel = kernel
        self.candidates = set(kernel.candidates(memory_bytes))
        self.log_path = log_path
        self.entry_address = None
        self.entry_seconds = None
        self.started = None
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def qemu_arguments(self):
        ranges = ",".join(f"{address:#x}+1" for address in sorted(self.candidates))
        return ["-d", "in_asm", "-dfilter", ranges, "-D", self.log_path]

    def start(self, started):
        self.started = started
        self.thread.start()

    @property
    def entered(self):
        return self.entry_address is not None

    def _matches(self, start, code):
        if start not in self.candidates:
            return False
        found = []
        for i in range(len(self.kernel.expected)):
            if start + i not in code:
                break
            found.append(code[start + i])
        return bool(found) and self.kernel.matches(bytes(found))

    def _look(self, complete_only):
        try:
            with open(self.log_path, "r", errors="replace") as f:
                text = f.read()
        except FileNotFoundError:
            return False
        for start, code in translated_blocks(text, complete_only):
            if self._matches(start, code):
                self.entry_address = start
                return True
        return False

    def _run(self):
        while not self.stop.is_set():
            if self._look(complete_only=True):
                self.entry_seconds = time.monotonic() - self.started
                return
            self.stop.wait(0.1)

    def finish(self):
        """Stops the reading thread and reads the whole log once more."""
        if self.started is None:
            return
        self.stop.set()
        self.thread.join()
        if self.entry_address is None and self._look(complete_only=False):
            self.entry_seconds = time.monotonic() - self.started
