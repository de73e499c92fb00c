"""QEMU harness of the boot tests (Python standard library only).

boot() starts qemu-system-x86_64 in software emulation with the test loader
as a Multiboot kernel, the files to boot as modules and the loader's options
as its command line, waits for it to end (or for the timeout), and returns a
BootResult: the exit status, the COM1 log, and the facts that the loader and
the test kernel printed, parsed into dictionaries. BootAssertions adds
assertion helpers to a unittest.TestCase; main() runs a test module with the
build's file paths given on the command line.
"""

import dataclasses
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
# The test kernel reports initrd_fnv64 and the probe image its block hashes
# with this hash; the tests compare them through harness.fnv1a64.
from elf_tools import fnv1a64  # noqa: E402,F401

# QEMU exit status: a value v written to port 0xf4 ends QEMU with (v << 1) | 1.
KERNEL_PASSED = 99    # 0x31: the test kernel's checks all passed
KERNEL_FAILED = 35    # 0x11: a check failed ("result=fail <reason>" first)
LOADER_ERROR = 67     # 0x21: the loader could not boot ("loader-error: ...")
TRIPLE_FAULT = 0      # a triple fault under -no-reboot

EXIT_NAMES = {
    KERNEL_PASSED: "kernel passed",
    KERNEL_FAILED: "kernel check failed",
    LOADER_ERROR: "loader error",
    TRIPLE_FAULT: "triple fault or reset",
}

DEFAULT_QEMU = "qemu-system-x86_64"
DEFAULT_MEMORY = "1G"
DEFAULT_TIMEOUT = 60.0


def memory_bytes(size):
    """QEMU's -m syntax ("1G", "512M", "1024") in bytes."""
    match = re.fullmatch(r"(\d+)([KMGT]?)", str(size).strip(), re.IGNORECASE)
    if not match:
        raise ValueError(f"memory size {size!r}")
    shift = {"": 20, "K": 10, "M": 20, "G": 30, "T": 40}[match.group(2).upper()]
    return int(match.group(1)) << shift


def qemu_pc_ram(size):
    """The usable-RAM (type 1) entries of the memory map that the pc machine
    with SeaBIOS reports for `-m size`: conventional memory below the
    extended BIOS data area, the RAM from 1 MiB up to 128 KiB below the end
    of low RAM, and RAM above 4 GiB when there is more than 3.5 GiB."""
    total = memory_bytes(size)
    low = total if total < 0xE0000000 else 0xC0000000
    ram = [(0, 0x9FC00, 1), (0x100000, low - 0x100000 - 0x20000, 1)]
    if total > low:
        ram.append((1 << 32, total - low, 1))
    return ram


def parse_number(text):
    """0x-hex or decimal text to int."""
    text = text.strip()
    return int(text, 16) if text.lower().startswith("0x") else int(text, 10)


def _parse_map(facts):
    entries = []
    for i in range(parse_number(facts.get("e820_count", "0"))):
        value = facts.get(f"e820.{i}")
        if value is None:
            raise ValueError(f"e820.{i} missing")
        base, length, kind = value.split(",")
        entries.append((parse_number(base), parse_number(length), parse_number(kind)))
    return entries


@dataclasses.dataclass
class BootResult:
    command: list
    status: object           # int, or None after a timeout
    timed_out: bool
    seconds: float
    log: str
    lines: list
    sections: dict           # fact sections by name, see parse_log()
    result: object           # text after "result=", or None
    loader_error: object     # text after "loader-error: ", or None

    @property
    def facts(self):
        """What the test kernel reported."""
        return self.sections.get("kernel", {})

    @property
    def loader(self):
        """What the loader reported before its jump."""
        return self.sections.get("loader", {})

    def section(self, name):
        return self.sections.get(name, {})

    def number(self, key, section="kernel"):
        return parse_number(self.section(section)[key])

    def e820(self, section="kernel"):
        """The memory map as [(base, length, type)]."""
        return _parse_map(self.section(section))

    def describe(self):
        name = EXIT_NAMES.get(self.status, "unexpected status")
        status = "timeout" if self.timed_out else f"{self.status} ({name})"
        return (f"exit: {status} after {self.seconds:.2f} s\n"
                f"command: {' '.join(self.command)}\n"
                f"--- COM1 log ---\n{self.log}--- end of log ---")


def parse_log(text):
    """Splits the COM1 log into lines ("\\r" before "\\n" stripped) and the
    fact sections: the key=value lines between "NAME-facts-begin" and
    "NAME-facts-end", by NAME ("loader", "kernel", ...)."""
    lines = [line.rstrip("\r") for line in text.split("\n")]
    if lines and lines[-1] == "":
        lines.pop()
    sections = {}
    current = None
    result = None
    loader_error = None
    for line in lines:
        if line.endswith("-facts-begin"):
            current = sections.setdefault(line[:-len("-facts-begin")], {})
            continue
        if line.endswith("-facts-end"):
            current = None
            continue
        if current is not None:
            key, sep, value = line.partition("=")
            if sep:
                current[key] = value
            continue
        if line.startswith("result=") and result is None:
            result = line[len("result="):]
        if line.startswith("loader-error: ") and loader_error is None:
            loader_error = line[len("loader-error: "):]
    return lines, sections, result, loader_error


def _module_argument(path, label):
    path = os.fspath(path)
    if " " in path:
        raise ValueError(f"QEMU cannot take a module path with a space: {path!r}")
    # QEMU splits -initrd at commas; a doubled comma stands for one.
    path = path.replace(",", ",,")
    return f"{path} {label}" if label else path


def boot(loader, *, kernel=None, image=None, initrd=None, modules=(), options=(),
         cmdline=None, memory=DEFAULT_MEMORY, cpu=None, timeout=DEFAULT_TIMEOUT,
         qemu=None, extra_args=()):
    """Boots once and returns a BootResult.

    kernel / image: the file to boot (exactly one, or neither to test the
    loader's own errors); it becomes module 0 and the loader gets kernel=0 or
    image=0. initrd: a file, module 1, with initrd=1. modules: further files
    after those (their numbers follow). options: further loader words (see
    tests/loader/README.md). cmdline: the kernel command line (None: no
    command line at all; "" an empty one). memory: -m; cpu: -cpu (None: QEMU's
    default qemu64). qemu: the QEMU program (None: the --qemu path given to
    main(), else qemu-system-x86_64)."""
    if qemu is None:
        qemu = paths.get("qemu", DEFAULT_QEMU)
    if kernel is not None and image is not None:
        raise ValueError("boot either a kernel or an image")
    module_list = []
    words = []
    if kernel is not None:
        words.append(f"kernel={len(module_list)}")
        module_list.append(_module_argument(kernel, "kernel"))
    if image is not None:
        words.append(f"image={len(module_list)}")
        module_list.append(_module_argument(image, "image"))
    if initrd is not None:
        words.append(f"initrd={len(module_list)}")
        module_list.append(_module_argument(initrd, "initrd"))
    module_list.extend(_module_argument(m, None) for m in modules)
    words.extend(options)
    append = " ".join(words)
    if cmdline is not None:
        append = f"{append} -- {cmdline}" if append else f"-- {cmdline}"

    with tempfile.TemporaryDirectory(prefix="boot-test-") as work:
        log_path = os.path.join(work, "com1.log")
        command = [qemu, "-accel", "tcg", "-nodefaults", "-display", "none", "-no-reboot",
                   "-serial", f"file:{log_path}",
                   "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
                   "-m", str(memory)]
        if cpu is not None:
            command += ["-cpu", cpu]
        command += ["-kernel", os.fspath(loader)]
        if module_list:
            command += ["-initrd", ",".join(module_list)]
        if append:
            command += ["-append", append]
        command += list(extra_args)

        started = time.monotonic()
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        timed_out = False
        try:
            output, _ = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            timed_out = True
            process.kill()
            output, _ = process.communicate()
        seconds = time.monotonic() - started
        boot_seconds.append(seconds)
        try:
            with open(log_path, "rb") as f:
                log = f.read().decode("utf-8", errors="replace")
        except FileNotFoundError:
            log = ""
    if output:
        log += "--- QEMU output ---\n" + output.decode("utf-8", errors="replace")
    lines, sections, result, loader_error = parse_log(log)
    return BootResult(command=command, status=None if timed_out else process.returncode,
                      timed_out=timed_out, seconds=seconds, log=log, lines=lines,
                      sections=sections, result=result, loader_error=loader_error)


class BootAssertions:
    """Assertion helpers for unittest.TestCase subclasses; each failure
    message carries the command and the whole COM1 log."""

    def assert_status(self, result, expected):
        if result.timed_out or result.status != expected:
            self.fail(f"expected exit {expected} ({EXIT_NAMES.get(expected, '?')})\n"
                      + result.describe())

    def assert_kernel_passed(self, result):
        self.assert_status(result, KERNEL_PASSED)
        if result.result != "ok" or not result.facts:
            self.fail("the kernel reported no facts or no result=ok\n" + result.describe())

    def assert_loader_error(self, result, reason=None):
        self.assert_status(result, LOADER_ERROR)
        if result.loader_error is None:
            self.fail("no loader-error line\n" + result.describe())
        if reason is not None and reason not in result.loader_error:
            self.fail(f"loader-error without {reason!r}\n" + result.describe())

    def assert_fact(self, result, key, expected, section="kernel"):
        """expected: an int (compared with the fact read as a number) or a
        str (compared with the text)."""
        facts = result.section(section)
        if key not in facts:
            self.fail(f"{section} fact {key} missing\n" + result.describe())
        value = facts[key]
        if isinstance(expected, int):
            try:
                got = parse_number(value)
            except ValueError:
                self.fail(f"{section} fact {key}={value!r} is not a number\n" + result.describe())
            if got != expected:
                self.fail(f"{section} fact {key}: got {value}, expected {expected:#x}\n"
                          + result.describe())
        elif value != expected:
            self.fail(f"{section} fact {key}: got {value!r}, expected {expected!r}\n"
                      + result.describe())

    def assert_map(self, result, expected, section="kernel"):
        got = result.e820(section)
        if got != list(expected):
            def show(entries):
                return "\n".join(f"  {b:#x},{n:#x},{t}" for b, n, t in entries)
            self.fail(f"{section} memory map:\n{show(got)}\nexpected:\n{show(expected)}\n"
                      + result.describe())


# Paths of the build's files, filled by main() from the command line.
paths = {}
# Wall time of every boot of this run, for the summary main() prints.
boot_seconds = []


def main(required, optional=()):
    """Runs the unittest module that calls it. The command line starts with
    `--NAME PATH` for each name in `required` (the build's files: loader,
    kernel, ...) and any of `optional`, and optionally `--qemu PATH`; the
    remaining arguments go to unittest (test names)."""
    argv = sys.argv[1:]
    rest = [sys.argv[0]]
    known = set(required) | set(optional) | {"qemu"}
    i = 0
    while i < len(argv):
        name = argv[i][2:] if argv[i].startswith("--") else None
        if name in known and i + 1 < len(argv):
            paths[name] = argv[i + 1]
            i += 2
        else:
            rest.append(argv[i])
            i += 1
    missing = [n for n in required if n not in paths]
    if missing:
        sys.exit(f"missing: {' '.join('--' + n + ' PATH' for n in missing)}")
    program = unittest.main(argv=rest, verbosity=2, exit=False)
    if boot_seconds:
        print(f"boots: {len(boot_seconds)}, wall time per boot: "
              f"min {min(boot_seconds):.2f} s, mean {sum(boot_seconds) / len(boot_seconds):.2f} s, "
              f"max {max(boot_seconds):.2f} s", file=sys.stderr)
    sys.exit(0 if program.result.wasSuccessful() else 1)
