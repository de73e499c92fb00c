"""Secure Boot with one's own key under OVMF: the uefi-secure route.

1. A fresh OVMF variable store in setup mode: a copy of the empty
   OVMF_VARS_4M.fd beside OVMF_CODE_4M.secboot.fd (q35 with SMM, the pflash
   secure property; tests/boot/harness.py runs them as OVMF_X64_SECURE).
2. The .auth payloads, made on the host by efitools: the certificate as an
   EFI signature list (cert-to-efi-sig-list), signed as a time-based
   authenticated variable for db, KEK and PK (sign-efi-sig-list) with the
   certificate's own key.
3. The enrolment inside the firmware: efi_enrol.efi (tools/efi_enrol/)
   started as the boot file, the payloads beside it, writes db, KEK, then PK
   (which ends setup mode) and resets; QEMU (-no-reboot) ends there.
4. Boots on copies of that store then enforce Secure Boot with the key: an
   image signed with it starts; any other is refused by the firmware, which
   prints "Access Denied" or "Security Violation" on COM1, and the boot is
   stopped there instead of waiting for the timeout.

With a kernel instead of an image, the image is packed by the one packing
path (tools/pack_kernel.py, into BUILD/kernels/NAME/) and signed beside it
by make_image sign (sbsign, then sbverify).

The signing and the payloads' signatures are sbsign's and efitools' (with
openssl's keys); nothing here computes a signature.
"""
import os
import shutil
import subprocess
import sys
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "boot"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import pack_kernel  # noqa: E402

# The empty store of the Secure Boot build: setup mode, no keys.
SETUP_MODE_VARS = "/usr/share/OVMF/OVMF_VARS_4M.fd"
# The variables in the order the enrolment writes them; PK last.
KEY_VARIABLES = ("db", "KEK", "PK")
# What OVMF prints on COM1 when Secure Boot refuses a boot file.
REFUSAL_LINES = ("Access Denied", "Security Violation")
ENROLLED_LINE = "efi-enrol: keys enrolled, SetupMode=0x0"
ENROL_ERROR = "efi-enrol-error: "
# The name of the enrolment program in the build folder.
ENROL_PROGRAM = os.path.join("tools", "efi_enrol.efi")
# The signed image beside the unsigned one, in the build folder and in a
# kernel's own folder alike.
SIGNED_IMAGE = "zelno-signed.img"


class SecureBootError(Exception):
    """A step of the route failed; the message says which and why."""


class MissingFile(SecureBootError):
    """A file the route was given or needs is not there."""


def _run(command, what):
    try:
        done = subprocess.run(command, capture_output=True, text=True)
    except FileNotFoundError:
        raise SecureBootError(f"{what}: {command[0]} is missing (Debian's efitools, sbsigntool or openssl)")
    if done.returncode != 0:
        raise SecureBootError(f"{what}: {' '.join(command)} failed with status {done.returncode}:\n"
                              f"{done.stdout}{done.stderr}")
    return done.stdout


def make_payloads(cert, key, work):
    """The .auth payloads for db, KEK and PK in work/, each enrolling cert,
    signed with key (cert's own). Returns {name: path}."""
    os.makedirs(work, exist_ok=True)
    esl = os.path.join(work, "cert.esl")
    owner = str(uuid.uuid4())
    _run(["cert-to-efi-sig-list", "-g", owner, cert, esl], "the signature list")
    payloads = {}
    for name in KEY_VARIABLES:
        path = os.path.join(work, f"{name}.auth")
        _run(["sign-efi-sig-list", "-g", owner, "-k", key, "-c", cert, name, esl, path],
             f"the {name} payload")
        payloads[f"{name}.auth"] = path
    return payloads


def enrolled_store(cert, key, enrol_program, work, timeout=120):
    """A variable store with cert enrolled as PK, KEK and db: a fresh store
    in setup mode, then one boot of the enrolment program on it. Returns the
    store's path and the enrolment boot's result."""
    if not os.path.isfile(enrol_program):
        raise MissingFile(f"{enrol_program}: no enrolment program (build the efi_enrol target)")
    for path, what in ((cert, "--enrol-cert"), (key, "the enrolment key")):
        if not os.path.isfile(path):
            raise MissingFile(f"{what} {path}: no such file")
    payloads = make_payloads(cert, key, os.path.join(work, "payloads"))
    store = os.path.join(work, "ovmf_vars.fd")
    shutil.copyfile(SETUP_MODE_VARS, store)
    result = harness.boot(enrol_program, route=harness.OVMF_X64_SECURE, files=payloads, variables=store,
                          until=ENROL_ERROR, settle=0.2, timeout=timeout)
    if not result.has_line(ENROLLED_LINE):
        why = next((line for line in result.lines if line.startswith(ENROL_ERROR)), None)
        raise SecureBootError("the enrolment inside the firmware failed: " +
                              (why or ("timed out" if result.timed_out else f"QEMU status {result.status}")) +
                              "\n" + result.log)
    return store, result


def refusal(result):
    """The firmware's refusal line of a boot, or None."""
    return next((line.strip() for line in result.lines if any(text in line for text in REFUSAL_LINES)), None)


def boot_enforced(image, store, work, timeout=300, **boot_args):
    """Boots image as the boot file on a copy of the enrolled store (Secure
    Boot enforced), stopping at the firmware's refusal. Returns the result
    and the refusal line (None when the firmware started the image)."""
    copy = os.path.join(work, "ovmf_vars.boot.fd")
    shutil.copyfile(store, copy)
    result = harness.boot(image, route=harness.OVMF_X64_SECURE, variables=copy, until=REFUSAL_LINES,
                          settle=0.2, timeout=timeout, **boot_args)
    return result, refusal(result)


def sign(make_image, key, cert, image, output):
    """image signed with key into output by make_image sign (sbsign, then
    sbverify against cert)."""
    _run([make_image, "sign", "--key", key, "--cert", cert, "--image", image, "--output", output],
         "signing the image")
    return output


def image_for_kernel(build, kernel, sign_key, sign_cert):
    """The signed image for kernel: packed by tools/pack_kernel.py with the
    build's recipe into BUILD/kernels/NAME/zelno.img, then signed beside it
    as zelno-signed.img. Returns the signed image's path."""
    try:
        recipe = pack_kernel.read_recipe(build)
        folder = os.path.join(build, "kernels", pack_kernel.default_name(kernel))
        image = pack_kernel.pack(kernel, folder, recipe)
    except pack_kernel.PackError as error:
        raise (MissingFile if error.status == 2 else SecureBootError)(f"packing {kernel}: {error}") from error
    return sign(recipe["make_image"], sign_key, sign_cert, image, os.path.join(folder, SIGNED_IMAGE))
