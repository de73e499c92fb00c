#!/usr/bin/env python3
"""Boots a boot image once in QEMU (software emulation) on one route, shows
its serial console (COM1) as it comes, and ends with one outcome line.

  boot_image.py [--route NAME] [--image FILE] [--timeout SECONDS]
                [--interactive] [--cpu MODEL] [--memory SIZE]
                [--build DIR] [--enrol-cert CERT [--enrol-key KEY]
                [--kernel FILE --sign-key KEY --sign-cert CERT]]
                [--] [kernel command line...]

Routes (--route, default uefi):
  uefi         x64 OVMF starts the image as EFI/BOOT/BOOTX64.EFI from a FAT
               drive, as most PCs would (its boot manager passes no command
               line)
  ovmf-kernel  x64 OVMF starts the image given with -kernel, the command line
               as -append
  handover64   our x64 EFI loader enters handover_entry_64 (x64 OVMF)
  handover32   our ia32 EFI loader enters handover_entry_32 (ia32 OVMF)
  compat32     our ia32 EFI loader enters the .compat entry (ia32 OVMF)
  direct32     the Multiboot test loader enters the 32-bit entry (SeaBIOS)
  direct64     the Multiboot test loader enters head64_entry (SeaBIOS)
  uefi-secure  x64 OVMF enforcing Secure Boot with one's own key: a fresh
               variable store in setup mode, --enrol-cert CERT (with its
               key, --enrol-key, default --sign-key) enrolled as PK, KEK and
               db by efi_enrol.efi inside the firmware, then the image as
               the boot file: --image, else the build's zelno-signed.img,
               or --kernel FILE packed and signed with --sign-key and
               --sign-cert (packed by tools/pack_kernel.py into
               BUILD/kernels/NAME/, signed by make_image sign; see
               tools/secure_boot.py)

Any kernel: whether the kernel was entered is seen in QEMU's own log of
the code it runs at the kernel's entry in each 2 MiB slot the image may
pick, checked against the kernel's bytes (tools/kernel_entry.py), not in
anything the kernel prints. The run lasts until QEMU ends, the timeout
passes or (uefi-secure) the firmware refuses the image.

The last line is the outcome, naming the route:
  route R: the test kernel's checks passed           (exit status 0)
  route R: the kernel was entered ...                 (exit status 0)
  route R: the kernel was entered, but the test kernel's checks failed ...
                                                      (exit status 3)
  route R: the image stopped before the kernel; its last message: "..."
                                                      (exit status 1)
  route uefi-secure: the firmware refused the image (its line, such as
      "... Access Denied")                            (exit status 5)
Other exit statuses: 2 a wrong option or a missing or unreadable file;
4 QEMU could not be run, or a step before the boot failed (packing,
signing, the enrolment of the keys). The line before it names how QEMU
ended (its exit status and what it means, the timeout, or the tool
stopping it at the firmware's refusal, without waiting for the timeout).

Put "--" before kernel command-line words that begin with "-". The files
default to their places in the build folder (--build); --image, --loader
(the Multiboot loader) and --efi-loader-x64 / --efi-loader-ia32 /
--efi-loader-compat32 name others. --interactive puts COM1 on this
terminal (Ctrl-A x ends QEMU, Ctrl-A c switches to QEMU's monitor; no
timeout unless --timeout is given).
"""
import argparse
import codecs
import dataclasses
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

TOOLS = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(TOOLS, "..", "tests", "boot"))
sys.path.insert(0, TOOLS)
import harness  # noqa: E402
import kernel_entry  # noqa: E402
import qemu_control  # noqa: E402
import secure_boot  # noqa: E402

# Exit statuses.
EXIT_ENTERED = 0        # the kernel was entered (the test kernel: its checks passed)
EXIT_NOT_ENTERED = 1    # the image stopped before the kernel
EXIT_USAGE = 2          # a wrong option or a missing file (argparse's own status too)
EXIT_CHECKS_FAILED = 3  # the test kernel was entered and a check failed
EXIT_QEMU = 4           # QEMU could not be run, or a step before the boot failed
EXIT_REFUSED = 5        # the firmware refused the image (uefi-secure: Secure Boot)

DEFAULT_ROUTE = "uefi"
# OVMF's own start takes most of a UEFI boot under software emulation.
DEFAULT_TIMEOUT = 300.0
DEFAULT_CMDLINE = ["earlyprintk=serial"]

# The build folder's files a route may need, by option name.
BUILD_FILES = {
    "image": "zelno.img",
    "loader": "tests/loader/test_loader.elf",
    "efi_loader_x64": "tests/efi_loader/efi_loader_x64.efi",
    "efi_loader_ia32": "tests/efi_loader/efi_loader_ia32.efi",
    "efi_loader_compat32": "tests/efi_loader/efi_loader_compat32.efi",
}


class UsageError(Exception):
    """A wrong option or a missing file: exit status 2."""


class StepError(Exception):
    """A step before the boot failed (packing, signing, enrolling): exit
    status 4."""


def _need(files, name):
    path = files[name]
    if not os.path.isfile(path):
        option = "--" + name.replace("_", "-")
        raise UsageError(f"no file {path} (build first, or name it with {option})")
    return path


# Route builders: each takes the options, the files and a work folder of
# its own, and returns the arguments of harness.qemu_command for the boot.
def _boot_file_route(args, files, work):
    # The firmware's boot manager starts the image itself as the boot file.
    return dict(route=harness.OVMF_X64, loader=_need(files, "image"))


def _ovmf_kernel_route(args, files, work):
    return dict(route=harness.OVMF_X64_KERNEL, loader=None, image=_need(files, "image"),
                cmdline=" ".join(args.cmdline))


def _efi_loader_route(harness_route, loader):
    def build(args, files, work):
        return dict(route=harness_route, loader=_need(files, loader), image=_need(files, "image"),
                    cmdline=" ".join(args.cmdline))
    return build


def _multiboot_route(*options):
    def build(args, files, work):
        return dict(route=harness.MULTIBOOT, loader=_need(files, "loader"),
                    image=_need(files, "image"), options=options, cmdline=" ".join(args.cmdline))
    return build


def _secure_route(args, files, work):
    """Secure Boot with one's own key: the image (--image, the build's
    signed image, or --kernel packed and signed), a fresh variable store
    with --enrol-cert enrolled inside the firmware, then the image as the
    boot file with Secure Boot enforced, stopped at the firmware's refusal."""
    try:
        if args.kernel:
            image = secure_boot.image_for_kernel(args.build, args.kernel, args.sign_key, args.sign_cert)
            print(f"route uefi-secure: {args.kernel} packed and signed: {image}", flush=True)
        elif os.path.isfile(files["image"]):
            image = files["image"]
        else:
            raise UsageError(f"no file {files['image']} (build with -DBOOT_SIGN_KEY= and -DBOOT_SIGN_CERT=, "
                             "or give --image or --kernel)")
        store, _ = secure_boot.enrolled_store(args.enrol_cert, args.enrol_key or args.sign_key,
                                              os.path.join(args.build, secure_boot.ENROL_PROGRAM),
                                              os.path.join(work, "enrol"))
    except secure_boot.MissingFile as error:
        raise UsageError(str(error)) from error
    except secure_boot.SecureBootError as error:
        raise StepError(f"route uefi-secure: {error}") from error
    print(f"route uefi-secure: {args.enrol_cert} enrolled as PK, KEK and db", flush=True)
    return dict(route=harness.OVMF_X64_SECURE, loader=image, variables=store,
                refusals=secure_boot.REFUSAL_LINES)


# route name: (builder, the text --help shows). A new route adds an entry.
ROUTES = {
    "uefi": (_boot_file_route, "x64 OVMF, the image as EFI/BOOT/BOOTX64.EFI (no command line)"),
    "ovmf-kernel": (_ovmf_kernel_route, "x64 OVMF, the image with -kernel, the command line as -append"),
    "handover64": (_efi_loader_route(harness.OVMF_X64, "efi_loader_x64"),
                   "x64 OVMF, our EFI loader enters handover_entry_64"),
    "handover32": (_efi_loader_route(harness.OVMF_IA32, "efi_loader_ia32"),
                   "ia32 OVMF, our EFI loader enters handover_entry_32"),
    "compat32": (_efi_loader_route(harness.OVMF_IA32, "efi_loader_compat32"),
                 "ia32 OVMF, our EFI loader enters the .compat entry"),
    "direct32": (_multiboot_route("entry=32"), "SeaBIOS, the Multiboot test loader enters the 32-bit entry"),
    # The 64-bit entry may change the paging depth: the loader then maps
    # conventional memory as well.
    "direct64": (_multiboot_route("entry=64", "map-lowmem"),
                 "SeaBIOS, the Multiboot test loader enters head64_entry"),
    "uefi-secure": (_secure_route, "x64 OVMF enforcing Secure Boot, --enrol-cert enrolled (no command line)"),
}
# The options only the uefi-secure route takes.
SECURE_OPTIONS = ("enrol_cert", "enrol_key", "kernel", "sign_key", "sign_cert")


@dataclasses.dataclass
class Run:
    """One boot: how QEMU ended, what COM1 showed, whether the kernel was
    entered."""
    route: str
    command: list
    status: object            # QEMU's exit status, or None when the timeout ended it
    timeout: object           # the timeout in seconds, or None
    seconds: float
    log: str                  # COM1, terminal control sequences removed
    shutdown_reason: object   # QMP's SHUTDOWN reason, or None
    kernel: kernel_entry.KernelEntry
    entry_address: object     # where the kernel was entered, or None
    entry_seconds: object
    refusal: object = None    # the firmware's line refusing the image, or None

    @property
    def timed_out(self):
        return self.status is None


def describe_qemu_end(run):
    """How QEMU ended, in words."""
    if run.refusal is not None:
        return f"the tool stopped QEMU after {run.seconds:.1f} s, at the firmware's refusal"
    if run.timed_out:
        return f"QEMU was still running at the {run.timeout:g} s timeout; the tool stopped it"
    status = run.status
    text = f"QEMU exited with status {status} after {run.seconds:.1f} s"
    if status < 0:
        return f"QEMU was ended by signal {-status} after {run.seconds:.1f} s"
    if status == 1:
        # QEMU's own failures end it with 1 as well.
        return (f"{text}: the guest wrote 0x0 to the debug-exit port 0xf4, or QEMU reported an "
                "error (see its output above)")
    if status & 1:
        value = status >> 1
        meaning = f"the guest wrote {value:#x} to the debug-exit port 0xf4"
        known = harness.EXIT_NAMES.get(status)
        if status == harness.KERNEL_PASSED:
            known = "the test kernel's value for its checks passed"
        elif status == harness.KERNEL_FAILED:
            known = "the test kernel's value for a failed check"
        return f"{text}: {meaning}" + (f" ({known})" if known else "")
    if status == 0:
        reasons = {
            "guest-reset": "the guest reset the machine (a triple fault or a reset request; "
                           "-no-reboot ends QEMU instead)",
            "guest-shutdown": "the guest powered the machine off",
            "guest-panic": "the guest reported a panic",
            "host-qmp-quit": "QEMU was told to quit (Ctrl-A x, or the monitor's quit)",
            "host-signal": "QEMU was ended by a signal",
        }
        return f"{text}: " + reasons.get(run.shutdown_reason, "QEMU ended normally")
    return f"{text}: QEMU reported an error (see its output above)"


# The image's own messages: the UEFI front end's "EFI stub: " lines and the
# direct road's halts; the test loaders' errors stand for the image when it
# was not started at all.
_IMAGE_MESSAGE = re.compile(r"EFI stub: |-- System halted|^(efi-)?loader-error: ")


def last_image_message(log):
    """The image's last message on COM1, else the last line shown outside
    the loaders' fact sections, or None when there is none."""
    lines, sections = [], False
    for line in log.replace("\r", "\n").split("\n"):
        line = line.strip()
        if line.endswith(("-facts-begin", "-facts-end")):
            sections = line.endswith("-facts-begin")
        elif line and not sections:
            lines.append(line)
    for i in range(len(lines) - 1, -1, -1):
        if _IMAGE_MESSAGE.search(lines[i]):
            # The direct road's halt follows its message on a line of its own.
            if lines[i] == "-- System halted" and i > 0:
                return f"{lines[i - 1]} {lines[i]}"
            return lines[i]
    return lines[-1] if lines else None


def classify(run):
    """(outcome text, exit status) of a run: the one place that decides."""
    if run.entry_address is None and run.refusal is not None:
        return f"the firmware refused the image ({run.refusal})", EXIT_REFUSED
    if run.entry_address is None:
        message = last_image_message(run.log)
        said = (f'its last message: "{message}"' if message
                else "it printed no message of its own on COM1")
        return f"the image stopped before the kernel; {said}", EXIT_NOT_ENTERED
    where = f"at {run.entry_address:#x} after {run.entry_seconds:.1f} s"
    if run.kernel.test_kernel:
        _, _, result, _ = harness.parse_log(run.log)
        if run.status == harness.KERNEL_PASSED and result == "ok":
            return "the test kernel's checks passed", EXIT_ENTERED
        why = f"result={result}" if result is not None else "it reported no result"
        return (f"the kernel was entered ({where}), but the test kernel's checks failed: {why}",
                EXIT_CHECKS_FAILED)
    return f"the kernel was entered ({where})", EXIT_ENTERED


class _ConsoleEcho:
    """Copies COM1's log file to stdout as it grows, line by line, without
    the firmware's terminal control sequences."""

    def __init__(self, path, out):
        self.path, self.out = path, out
        self.stop = threading.Event()
        self.text = ""
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _emit(self, text):
        text = harness.strip_ansi(text)
        self.text += text
        if self.out is not None:
            self.out.write(text.replace("\r\n", "\n"))
            self.out.flush()

    def _run(self):
        decoder = codecs.getincrementaldecoder("utf-8")(errors="replace")
        position = 0
        pending = ""
        while True:
            stopping = self.stop.is_set()
            try:
                with open(self.path, "rb") as f:
                    f.seek(position)
                    chunk = f.read()
            except FileNotFoundError:
                chunk = b""
            position += len(chunk)
            pending += decoder.decode(chunk, final=stopping)
            if stopping:
                self._emit(pending)
                return
            head, newline, pending = pending.rpartition("\n")
            if newline:
                self._emit(head + newline)
            time.sleep(0.05)

    def finish(self):
        self.stop.set()
        self.thread.join()
        if self.text and not self.text.endswith("\n") and self.out is not None:
            self.out.write("\n")
        return self.text


def run_boot(args, files, out=sys.stdout):
    """Boots once on args.route and returns the Run."""
    builder, _ = ROUTES[args.route]
    memory = harness.memory_bytes(args.memory)
    with tempfile.TemporaryDirectory(prefix="boot-image-") as work:
        boot = builder(args, files, work)
        # The texts of a refusal by the firmware, which end the boot there.
        refusals = boot.pop("refusals", ())
        # The image is the boot file itself where no loader comes first.
        image = boot.get("image", boot["loader"])
        try:
            kernel = kernel_entry.KernelEntry.from_image(image)
        except (kernel_entry.ImageError, kernel_entry.elf_tools.ElfError, OSError) as error:
            raise UsageError(str(error)) from error
        log_path = os.path.join(work, "com1.log")
        qmp_path = os.path.join(work, "qmp.sock")
        watch = kernel_entry.EntryWatch(kernel, memory, os.path.join(work, "translated.log"))
        if args.interactive:
            serial = ["-chardev", f"stdio,id=com1,mux=on,signal=off,logfile={log_path},logappend=off",
                      "-serial", "chardev:com1", "-mon", "chardev=com1,mode=readline"]
        else:
            serial = ["-serial", f"file:{log_path}"]
        # Under OVMF the boots run on QEMU's default processor, as the UEFI
        # route tests do.
        cpu = args.cpu or ("max" if boot["route"] == harness.MULTIBOOT else None)
        command = harness.qemu_command(work, boot.pop("loader"), serial=serial, memory=args.memory,
                                       cpu=cpu, **boot)
        # Held at the start until the machine protocol is connected, so that
        # no event of the run is missed.
        command += ["-S", "-qmp", f"unix:{qmp_path},server=on,wait=off"]
        print(" ".join(command) + f" -d in_asm -dfilter <the {len(watch.candidates)} addresses "
              "where the kernel's entry may lie> -D ...", file=out, flush=True)
        command += watch.qemu_arguments()
        try:
            process = subprocess.Popen(command, stdin=None if args.interactive else subprocess.DEVNULL)
        except OSError as error:
            raise qemu_control.ControlError(f"cannot start {command[0]}: {error}") from error
        started = time.monotonic()
        echo = None if args.interactive else _ConsoleEcho(log_path, out)
        qmp = None
        refusal = None
        try:
            qmp = qemu_control.QmpEvents(qmp_path, 10.0, process)
            watch.start(started)
            qmp.resume()
            status, refusal = _wait(process, args.timeout, started, refusals, log_path)
            if process.poll() is None:
                # Stopped by the tool (the timeout or the firmware's
                # refusal); asked first, so that QEMU writes out its logs.
                qmp.quit()
                try:
                    process.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
                if refusal is not None:
                    status = process.returncode
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            if qmp is not None:
                qmp.close()
            watch.finish()
        seconds = time.monotonic() - started
        if echo is not None:
            log = echo.finish()
        else:
            with open(log_path, "rb") as f:
                log = harness.strip_ansi(f.read().decode("utf-8", errors="replace"))
    return Run(route=args.route, command=command, status=status, timeout=args.timeout,
               seconds=seconds, log=log, shutdown_reason=qmp.shutdown_reason, kernel=kernel,
               entry_address=watch.entry_address, entry_seconds=watch.entry_seconds, refusal=refusal)


def _refusal_in(log_path, refusals):
    try:
        with open(log_path, "rb") as f:
            text = harness.strip_ansi(f.read().decode("utf-8", errors="replace"))
    except FileNotFoundError:
        return None
    return next((line.strip() for line in text.replace("\r", "\n").split("\n")
                 if any(refusal in line for refusal in refusals)), None)


def _wait(process, timeout, started, refusals, log_path):
    """Waits for QEMU to end, for the timeout, or for a line of COM1 holding
    one of `refusals`. Returns (QEMU's exit status or None, the refusal line
    or None)."""
    if not refusals:
        try:
            return process.wait(timeout=timeout), None
        except subprocess.TimeoutExpired:
            return None, None
    while True:
        try:
            return process.wait(timeout=0.2), _refusal_in(log_path, refusals)
        except subprocess.TimeoutExpired:
            pass
        refusal = _refusal_in(log_path, refusals)
        if refusal is not None:
            # The firmware's own lines after it.
            time.sleep(0.2)
            return None, refusal
        if timeout is not None and time.monotonic() - started > timeout:
            return None, None


def _positive_seconds(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
    if not value > 0:
        raise argparse.ArgumentTypeError(f"the timeout must be above 0 seconds, not {text}")
    return value


def _memory_size(text):
    try:
        harness.memory_bytes(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a memory size (like 1G or 512M): {text!r}") from None
    return text


def make_parser():
    routes = "\n".join(f"  {name:12} {text}" for name, (_, text) in ROUTES.items())
    parser = argparse.ArgumentParser(
        prog="boot_image.py",
        usage="%(prog)s [options] [--] [kernel command line...]",
        description="Boots a boot image once in QEMU on one route, shows COM1 live and ends "
                    "with an outcome line.",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog=f"routes:\n{routes}\n\n"
               "exit status: 0 the kernel was entered (the test kernel: and its checks passed);\n"
               "1 the image stopped before the kernel; 2 a wrong option or a missing file;\n"
               "3 the test kernel was entered and a check failed; 4 QEMU could not be run,\n"
               "or a step before the boot failed (packing, signing, the enrolment);\n"
               "5 the firmware refused the image (uefi-secure).\n"
               'Put "--" before kernel command-line words that begin with "-".')
    parser.add_argument("--route", default=DEFAULT_ROUTE, choices=tuple(ROUTES), metavar="NAME",
                        help=f"the route (default {DEFAULT_ROUTE}; see below)")
    parser.add_argument("--image", metavar="FILE",
                        help="the image file (default: BUILD/zelno.img; uefi-secure: BUILD/zelno-signed.img)")
    parser.add_argument("--timeout", type=_positive_seconds, metavar="SECONDS",
                        help=f"stop QEMU after this long (default {DEFAULT_TIMEOUT:g}; "
                             "none with --interactive)")
    parser.add_argument("--interactive", action="store_true",
                        help="COM1 on this terminal (Ctrl-A x ends QEMU)")
    parser.add_argument("--cpu", help="-cpu (default: max on the direct routes, QEMU's own under OVMF)")
    parser.add_argument("--memory", default=harness.DEFAULT_MEMORY, type=_memory_size, metavar="SIZE",
                        help=f"-m (default {harness.DEFAULT_MEMORY})")
    parser.add_argument("--build", default=os.path.normpath(os.path.join(TOOLS, "..", "build")), metavar="DIR",
                        help="the build folder (default: build/ beside tools/)")
    parser.add_argument("--loader", help="the Multiboot test loader")
    parser.add_argument("--efi-loader-x64", metavar="FILE")
    parser.add_argument("--efi-loader-ia32", metavar="FILE")
    parser.add_argument("--efi-loader-compat32", metavar="FILE")
    secure = parser.add_argument_group("uefi-secure")
    secure.add_argument("--enrol-cert", metavar="CERT", help="PEM certificate enrolled as PK, KEK and db")
    secure.add_argument("--enrol-key", metavar="KEY",
                        help="its PEM private key, which signs the enrolment (default: --sign-key)")
    secure.add_argument("--kernel", metavar="FILE",
                        help="an ELF64 kernel to pack (tools/pack_kernel.py) and sign with --sign-key and "
                             "--sign-cert, instead of --image (default: BUILD/zelno-signed.img)")
    secure.add_argument("--sign-key", metavar="KEY", help="PEM private key that signs the image packed from --kernel")
    secure.add_argument("--sign-cert", metavar="CERT", help="PEM certificate of --sign-key")
    parser.add_argument("--check-options", action="store_true",
                        help="only check the options, boot nothing (scripts/run.sh does this first)")
    parser.add_argument("cmdline", nargs="*", metavar="kernel command line",
                        help="default: " + " ".join(DEFAULT_CMDLINE))
    return parser


def parse_arguments(argv=None):
    parser = make_parser()
    args = parser.parse_args(argv)
    if not args.cmdline:
        args.cmdline = list(DEFAULT_CMDLINE)
    if args.timeout is None and not args.interactive:
        args.timeout = DEFAULT_TIMEOUT
    if args.route == "uefi-secure":
        if not args.enrol_cert:
            parser.error("--route uefi-secure needs --enrol-cert CERT")
        if not (args.enrol_key or args.sign_key):
            parser.error("--route uefi-secure needs the certificate's key to sign the enrolment: --enrol-key KEY")
        if args.kernel and args.image:
            parser.error("give --image or --kernel, not both")
        if args.kernel and not (args.sign_key and args.sign_cert):
            parser.error("--kernel needs --sign-key and --sign-cert to sign the image it packs")
        if args.sign_key and not args.sign_cert or args.sign_cert and not args.sign_key:
            parser.error("--sign-key and --sign-cert go together")
        for option in SECURE_OPTIONS:
            path = getattr(args, option)
            if path is not None and not os.path.isfile(path):
                parser.error(f"--{option.replace('_', '-')} {path}: no such file")
    elif any(getattr(args, option) for option in SECURE_OPTIONS):
        parser.error("--enrol-cert, --enrol-key, --kernel, --sign-key and --sign-cert belong to "
                     "--route uefi-secure (scripts/run.sh --kernel packs a kernel for the other routes)")
    return args


def main(argv=None):
    args = parse_arguments(argv)
    if args.check_options:
        return 0
    files = {name: getattr(args, name) or os.path.join(args.build, path)
             for name, path in BUILD_FILES.items()}
    if args.route == "uefi-secure" and not args.image:
        files["image"] = os.path.join(args.build, secure_boot.SIGNED_IMAGE)
    try:
        run = run_boot(args, files)
    except UsageError as error:
        print(f"boot_image.py: {error}", file=sys.stderr)
        return EXIT_USAGE
    except (qemu_control.ControlError, StepError) as error:
        print(f"boot_image.py: {error}", file=sys.stderr)
        return EXIT_QEMU
    outcome, status = classify(run)
    if args.route in ("uefi", "uefi-secure") and args.cmdline != DEFAULT_CMDLINE:
        print(f"(the {args.route} route passes no command line; --route ovmf-kernel or handover64 pass one)")
    print(describe_qemu_end(run))
    print(f"route {args.route}: {outcome}", flush=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
