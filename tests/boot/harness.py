"""QEMU harness of the boot tests (Python standard library only).

boot() starts qemu-system-x86_64 in software emulation on one of the routes:
by default the test loader as a Multiboot kernel on the BIOS, with the files
to boot as modules and the loader's options as its command line; or OVMF
(UEFI firmware) starting an EFI loader from a FAT directory, or OVMF
starting the image itself given with -kernel. It waits for QEMU to end (or
for the timeout, or for a text in the log), and returns a BootResult: the
exit status, the COM1 log, and the facts that the loaders and the test
kernel printed, parsed into dictionaries. BootAssertions adds assertion
helpers to a unittest.TestCase; main() runs a test module with the build's
file paths given on the command line.
"""

import concurrent.futures
import dataclasses
import os
import re
import shutil
import socket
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
# The EFI test loaders' own exits (tests/efi_loader/efi_loader_abi.h).
EFI_NO_HANDOVER = 75       # 0x25: the image has no hand-over entry
EFI_LOADER_ERROR = 83      # 0x29: "efi-loader-error: ..." printed first
EFI_ENTRY_RETURNED = 91    # 0x2d: the entry the loader started returned

EXIT_NAMES = {
    KERNEL_PASSED: "kernel passed",
    KERNEL_FAILED: "kernel check failed",
    LOADER_ERROR: "loader error",
    TRIPLE_FAULT: "triple fault or reset",
    EFI_NO_HANDOVER: "EFI loader: no hand-over entry",
    EFI_LOADER_ERROR: "EFI loader error",
    EFI_ENTRY_RETURNED: "EFI loader: the entry returned",
}

# Boot routes.
MULTIBOOT = "multiboot"            # the test loader on the BIOS (-kernel)
OVMF_X64 = "ovmf-x64"              # x64 OVMF, an EFI loader from a FAT directory
OVMF_X64_KERNEL = "ovmf-x64-kernel"  # x64 OVMF starting the image (-kernel, -append)
OVMF_IA32 = "ovmf-ia32"            # ia32 OVMF (q35, SMM), an EFI loader from a FAT directory
OVMF_X64_SECURE = "ovmf-x64-secure"  # x64 OVMF with Secure Boot on (q35, SMM), as OVMF_X64
OVMF_X64_SHELL = "ovmf-x64-shell"  # x64 OVMF's shell running startup.nsh from a FAT directory
ROUTES = (MULTIBOOT, OVMF_X64, OVMF_X64_KERNEL, OVMF_IA32, OVMF_X64_SECURE, OVMF_X64_SHELL)

# Firmware files (Debian's ovmf and ovmf-ia32).
OVMF_X64_FD = "/usr/share/ovmf/OVMF.fd"
OVMF_IA32_CODE = "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd"
OVMF_IA32_VARS = "/usr/share/OVMF/OVMF32_VARS_4M.fd"
# Secure Boot enforced: the variables enrol the snake-oil test key as the
# platform and key-exchange key and in the signature database.
OVMF_X64_SECURE_CODE = "/usr/share/OVMF/OVMF_CODE_4M.secboot.fd"
OVMF_X64_SECURE_VARS = "/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd"
# The x64 pflash pair without Secure Boot: it carries the UEFI shell, which
# runs startup.nsh from a FAT drive when no boot option starts.
OVMF_X64_SHELL_CODE = "/usr/share/OVMF/OVMF_CODE_4M.fd"
OVMF_X64_SHELL_VARS = "/usr/share/OVMF/OVMF_VARS_4M.fd"
# The image's name on the shell route's volume.
EFI_SHELL_IMAGE_NAME = "zelno.efi"
# Names the EFI loaders look for in the root of their volume.
EFI_IMAGE_NAME = "zelno.img"
EFI_CMDLINE_NAME = "cmdline.txt"
EFI_BOOT_FILES = {OVMF_X64: "BOOTX64.EFI", OVMF_IA32: "BOOTIA32.EFI", OVMF_X64_SECURE: "BOOTX64.EFI"}

# OVMF's console, copied to COM1, carries terminal control sequences.
_ANSI_ESCAPE = re.compile(r"\x1b(\[[0-9;=?]*[A-Za-z]|[()][A-Z0-9])")


def strip_ansi(text):
    """The text without terminal control sequences."""
    return _ANSI_ESCAPE.sub("", text)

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


def read_facts(path):
    """The image build's facts file (image.facts): {key: value text} of its
    "key = value" lines."""
    facts = {}
    with open(path) as f:
        for line in f:
            key, sep, value = line.partition(" = ")
            if sep:
                facts[key.strip()] = value.strip()
    return facts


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
    route: str = MULTIBOOT
    stopped: bool = False    # ended by the harness once `until` was seen
    raw_log: str = ""        # the COM1 log as written (OVMF: with escapes)
    monitor: list = dataclasses.field(default_factory=list)  # monitor replies
    efi_loader_error: object = None  # text after "efi-loader-error: ", or None
    until_seconds: object = None     # when `until` was seen (s after the start), or None

    @property
    def efi_loader(self):
        """What an EFI test loader reported before its jump."""
        return self.sections.get("efi-loader", {})

    def has_line(self, text):
        """Whether a log line contains text."""
        return any(text in line for line in self.lines)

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
        if self.stopped:
            status = "stopped by the harness"
        elif self.timed_out:
            status = "timeout"
        else:
            status = f"{self.status} ({name})"
        return (f"exit: {status} after {self.seconds:.2f} s\n"
                f"command: {' '.join(self.command)}\n"
                f"--- COM1 log ---\n{self.log}--- end of log ---"
                + "".join(f"\n--- monitor ---\n{m}" for m in self.monitor))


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


def _multiboot_arguments(loader, kernel, image, initrd, modules, options, cmdline):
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
    arguments = ["-kernel", os.fspath(loader)]
    if module_list:
        arguments += ["-initrd", ",".join(module_list)]
    if append:
        arguments += ["-append", append]
    return arguments


def _fat_directory(work, route, loader, image, cmdline, files, startup=None):
    """The FAT volume of an EFI loader: EFI/BOOT/<default name>, the image as
    zelno.img, the command line as cmdline.txt (line-ended), further files.
    The shell route has no boot file: the image as zelno.efi and the
    startup lines as startup.nsh (CR LF line ends)."""
    root = os.path.join(work, "fat")
    if route == OVMF_X64_SHELL:
        os.makedirs(root)
        if image is not None:
            shutil.copyfile(os.fspath(image), os.path.join(root, EFI_SHELL_IMAGE_NAME))
        with open(os.path.join(root, "startup.nsh"), "wb") as f:
            f.write("".join(line + "\r\n" for line in startup).encode("ascii"))
        image = None
    else:
        boot_dir = os.path.join(root, "EFI", "BOOT")
        os.makedirs(boot_dir)
        shutil.copyfile(os.fspath(loader), os.path.join(boot_dir, EFI_BOOT_FILES[route]))
    if image is not None:
        shutil.copyfile(os.fspath(image), os.path.join(root, EFI_IMAGE_NAME))
    if cmdline is not None:
        with open(os.path.join(root, EFI_CMDLINE_NAME), "w", encoding="ascii") as f:
            f.write(cmdline + "\n")
    for name, content in dict(files or {}).items():
        target = os.path.join(root, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if isinstance(content, (bytes, bytearray)):
            with open(target, "wb") as f:
                f.write(content)
        else:
            shutil.copyfile(os.fspath(content), target)
    return root


def _monitor_session(path, commands, timeout=10.0):
    """Runs each monitor command over the unix socket and returns the replies
    (escapes and the echoed command removed)."""
    replies = []
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
        sock.settimeout(timeout)
        sock.connect(path)

        def read_prompt():
            data = b""
            while not data.endswith(b"(qemu) "):
                chunk = sock.recv(65536)
                if not chunk:
                    break
                data += chunk
            return strip_ansi(data.decode("utf-8", errors="replace"))

        read_prompt()
        for command in commands:
            sock.sendall(command.encode() + b"\n")
            text = read_prompt()
            lines = [line.rstrip("\r") for line in text.split("\n")]
            lines = [line for line in lines if line.strip() != "(qemu)" and command not in line]
            replies.append("\n".join(lines).strip())
    return replies


def qemu_command(work, loader, *, serial, kernel=None, image=None, initrd=None, modules=(),
                 options=(), cmdline=None, memory=DEFAULT_MEMORY, cpu=None, qemu=None,
                 extra_args=(), route=MULTIBOOT, files=None, startup=(), variables=None,
                 monitor_path=None):
    """The QEMU command of one boot on `route` (the arguments as for boot()),
    with the files it needs laid out in the folder `work`. serial: QEMU's
    arguments for COM1 (["-serial", "file:LOG"] in the tests);
    monitor_path: a unix socket for the monitor, or None."""
    if route not in ROUTES:
        raise ValueError(f"route {route!r}")
    if qemu is None:
        qemu = paths.get("qemu", DEFAULT_QEMU)
    if route != MULTIBOOT and (kernel is not None or modules or options):
        raise ValueError(f"route {route} takes no kernel, modules or loader options")
    if route in (OVMF_X64, OVMF_IA32, OVMF_X64_SECURE, OVMF_X64_SHELL) and initrd is not None:
        raise ValueError(f"route {route}: give an initial RAM disk as one of `files`")
    command = [qemu, "-accel", "tcg", "-nodefaults", "-display", "none", "-no-reboot",
               *serial,
               "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
               "-m", str(memory)]
    if cpu is not None:
        command += ["-cpu", cpu]
    if monitor_path is not None:
        command += ["-monitor", f"unix:{monitor_path},server=on,wait=off"]
    if route == MULTIBOOT:
        command += _multiboot_arguments(loader, kernel, image, initrd, modules, options, cmdline)
    elif route == OVMF_X64_KERNEL:
        if image is None:
            raise ValueError("route ovmf-x64-kernel needs an image")
        command += ["-bios", OVMF_X64_FD, "-kernel", os.fspath(image)]
        if cmdline is not None:
            command += ["-append", cmdline]
        if initrd is not None:
            command += ["-initrd", os.fspath(initrd)]
    else:
        if route == OVMF_X64_SHELL and cmdline is not None:
            raise ValueError("route ovmf-x64-shell: put the load options on a startup line")
        fat = _fat_directory(work, route, loader, image, cmdline, files,
                             ["fs0:"] + list(startup))
        if route == OVMF_X64:
            command += ["-bios", OVMF_X64_FD]
        elif route == OVMF_X64_SHELL:
            if variables is None:
                variables = os.path.join(work, "ovmf_vars.fd")
                shutil.copyfile(OVMF_X64_SHELL_VARS, variables)
            command += ["-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={OVMF_X64_SHELL_CODE}",
                        "-drive", f"if=pflash,format=raw,unit=1,file={os.fspath(variables)}"]
        else:
            code, variables_file = ((OVMF_IA32_CODE, OVMF_IA32_VARS) if route == OVMF_IA32
                                    else (OVMF_X64_SECURE_CODE, OVMF_X64_SECURE_VARS))
            if route == OVMF_IA32 or variables is None:
                variables = os.path.join(work, "ovmf_vars.fd")
                shutil.copyfile(variables_file, variables)
            command += ["-machine", "q35,smm=on",
                        "-global", "driver=cfi.pflash01,property=secure,value=on",
                        "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={code}",
                        "-drive", f"if=pflash,format=raw,unit=1,file={variables}"]
        command += ["-drive", f"file=fat:rw:{fat},format=raw"]
    command += list(extra_args)
    return command


def boot(loader, *, kernel=None, image=None, initrd=None, modules=(), options=(),
         cmdline=None, memory=DEFAULT_MEMORY, cpu=None, timeout=DEFAULT_TIMEOUT,
         qemu=None, extra_args=(), route=MULTIBOOT, files=None, until=None,
         settle=0.5, monitor=(), startup=(), variables=None, keep_running=False):
    """Boots once and returns a BootResult.

    route: MULTIBOOT (default), OVMF_X64, OVMF_X64_KERNEL, OVMF_IA32,
    OVMF_X64_SECURE or OVMF_X64_SHELL.

    MULTIBOOT: the test loader (`loader`) boots on the BIOS. kernel / image:
    the file to boot (exactly one, or neither to test the loader's own
    errors); it becomes module 0 and the loader gets kernel=0 or image=0.
    initrd: a file, module 1, with initrd=1. modules: further files after
    those (their numbers follow). options: further loader words (see
    tests/loader/README.md). cmdline: the kernel command line (None: no
    command line at all; "" an empty one).

    OVMF_X64 / OVMF_IA32: `loader` is an EFI application, started from a FAT
    directory as EFI/BOOT/BOOTX64.EFI or BOOTIA32.EFI; image is copied there
    as zelno.img, cmdline (when not None) as cmdline.txt, and files (a dict
    of name: path or bytes) beside them. OVMF_IA32 runs ia32 OVMF from its
    pflash pair on q35 with SMM (a fresh copy of the variables each boot).
    OVMF_X64_SECURE: as OVMF_X64, on x64 OVMF with Secure Boot enforced
    (its pflash pair, q35 with SMM, a fresh copy of the variables that enrol
    the firmware's test key, unless `variables` names a store to use and
    keep, as tools/secure_boot.py makes them).

    OVMF_X64_KERNEL: x64 OVMF starts `image` itself (-kernel), cmdline as
    -append, initrd as -initrd; `loader` is not used (None is fine).

    OVMF_X64_SHELL: x64 OVMF's pflash pair without Secure Boot; its shell
    runs `startup` (shell lines, the first one "fs0:" is added) from a FAT
    directory holding `image` as zelno.efi and `files`; `loader` and
    `cmdline` are not used (the image's load options are on its shell
    line). variables: the variable store file to use and keep (None: a
    fresh copy each boot); OVMF_X64_SECURE takes one too.

    memory: -m; cpu: -cpu (None: QEMU's default qemu64). qemu: the QEMU
    program (None: the --qemu path given to main(), else qemu-system-x86_64).
    until: a text (or a tuple of texts); once a log line (escapes removed)
    contains it (any of them), the harness
    waits `settle` seconds, sends the `monitor` commands (their replies land
    in BootResult.monitor) and stops QEMU (BootResult.stopped). monitor:
    QEMU monitor commands ("info registers", "x /4wx $esp"), sent when
    `until` is seen or, failing that, at the timeout, before QEMU is
    stopped. keep_running: once `until` is seen and the monitor commands
    are sent, wait for QEMU to end as without `until` instead of stopping
    it; BootResult.until_seconds tells when the text was seen."""
    with tempfile.TemporaryDirectory(prefix="boot-test-") as work:
        log_path = os.path.join(work, "com1.log")
        monitor_path = os.path.join(work, "monitor.sock")
        command = qemu_command(work, loader, serial=["-serial", f"file:{log_path}"],
                               kernel=kernel, image=image, initrd=initrd, modules=modules,
                               options=options, cmdline=cmdline, memory=memory, cpu=cpu,
                               qemu=qemu, extra_args=extra_args, route=route, files=files,
                               startup=startup, variables=variables,
                               monitor_path=monitor_path if monitor else None)

        def read_log():
            try:
                with open(log_path, "rb") as f:
                    return f.read().decode("utf-8", errors="replace")
            except FileNotFoundError:
                return ""

        started = time.monotonic()
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        timed_out = False
        stopped = False
        until_seconds = None
        untils = (until,) if isinstance(until, str) else tuple(until or ())
        replies = []
        try:
            if until is None:
                output, _ = process.communicate(timeout=timeout)
            else:
                while process.poll() is None:
                    if any(text in line for line in strip_ansi(read_log()).split("\n") for text in untils):
                        until_seconds = time.monotonic() - started
                        time.sleep(settle)
                        if process.poll() is None:
                            if monitor:
                                replies = _monitor_session(monitor_path, list(monitor))
                            stopped = not keep_running
                        break
                    if time.monotonic() - started > timeout:
                        raise subprocess.TimeoutExpired(command, timeout)
                    time.sleep(0.05)
                if stopped:
                    process.kill()
                output, _ = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            timed_out = True
            if monitor and process.poll() is None:
                replies = _monitor_session(monitor_path, list(monitor))
            process.kill()
            output, _ = process.communicate()
        seconds = time.monotonic() - started
        boot_seconds.append(seconds)
        raw_log = read_log()
    log = raw_log if route == MULTIBOOT else strip_ansi(raw_log)
    if output:
        qemu_output = "--- QEMU output ---\n" + output.decode("utf-8", errors="replace")
        log += qemu_output
        raw_log += qemu_output
    lines, sections, result, loader_error = parse_log(log)
    efi_error = next((line[len("efi-loader-error: "):] for line in lines
                      if line.startswith("efi-loader-error: ")), None)
    return BootResult(command=command, status=None if timed_out or stopped else process.returncode,
                      timed_out=timed_out, seconds=seconds, log=log, lines=lines,
                      sections=sections, result=result, loader_error=loader_error,
                      route=route, stopped=stopped, raw_log=raw_log, monitor=replies,
                      efi_loader_error=efi_error, until_seconds=until_seconds)


def boot_many(boot_one, arguments, workers=4):
    """boot_one(argument) for each argument, `workers` boots at a time (QEMU
    in software emulation uses one core each); results in argument order."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        return list(pool.map(boot_one, arguments))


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

    def assert_efi_loader_error(self, result, reason=None):
        self.assert_status(result, EFI_LOADER_ERROR)
        if result.efi_loader_error is None:
            self.fail("no efi-loader-error line\n" + result.describe())
        if reason is not None and reason not in result.efi_loader_error:
            self.fail(f"efi-loader-error without {reason!r}\n" + result.describe())

    def assert_lines_in_order(self, result, texts):
        """Each of `texts` is in a log line of its own, in this order;
        returns the index of the line after the last."""
        at = 0
        for text in texts:
            found = next((i for i in range(at, len(result.lines)) if text in result.lines[i]), None)
            if found is None:
                self.fail(f"no line with {text!r} after line {at}\n" + result.describe())
            at = found + 1
        return at

    def assert_stopped_after(self, result, text):
        """QEMU was still running when the harness stopped it, after a line
        with text: the program jumped and did not come back."""
        if not result.stopped or not result.has_line(text):
            self.fail(f"expected QEMU still running after {text!r}\n" + result.describe())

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


# ---- A software TPM 2.0 for measured-boot tests ----------------------------------

SWTPM = "swtpm"


class software_tpm:
    """A context manager: a fresh swtpm TPM 2.0 (its own state directory, so
    every boot starts from an unmeasured TPM) whose control socket QEMU
    attaches as a tpm-tis device. `with software_tpm() as args:` gives the
    extra QEMU arguments for boot(extra_args=...). swtpm runs as our own
    child, not as a daemon: on leaving, also after a failure, it is stopped
    by its pid and reaped, and its directory removed. The firmware sends
    the TPM's startup command itself."""

    def __init__(self, timeout=10.0):
        self.timeout = timeout
        self.directory = None
        self.process = None

    def __enter__(self):
        self.directory = tempfile.mkdtemp(prefix="swtpm-")
        try:
            state = os.path.join(self.directory, "state")
            os.mkdir(state)
            socket_path = os.path.join(self.directory, "ctrl.sock")
            self.process = subprocess.Popen(
                [SWTPM, "socket", "--tpm2", "--tpmstate", f"dir={state}",
                 "--ctrl", f"type=unixio,path={socket_path}"],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + self.timeout
            while not os.path.exists(socket_path):
                if self.process.poll() is not None:
                    raise RuntimeError(f"swtpm ended with status {self.process.returncode}")
                if time.monotonic() > deadline:
                    raise RuntimeError("swtpm did not open its control socket")
                time.sleep(0.02)
        except BaseException:
            self._stop()
            raise
        return ["-chardev", f"socket,id=chrtpm,path={socket_path}",
                "-tpmdev", "emulator,id=tpm0,chardev=chrtpm",
                "-device", "tpm-tis,tpmdev=tpm0"]

    def _stop(self):
        if self.process is not None:
            if self.process.poll() is None:
                self.process.terminate()
                try:
                    self.process.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    self.process.kill()
                    self.process.wait()
            self.process = None
        if self.directory is not None:
            shutil.rmtree(self.directory, ignore_errors=True)
            self.directory = None

    def __exit__(self, *exc):
        self._stop()
        return False
