#!/usr/bin/env python3
"""make_image's commands for finished images, on the built image and a key
made here:

- keygen makes a key and a certificate that openssl reads, and refuses to
  overwrite them;
- sign signs with sbsign and checks with sbverify: the output verifies
  against the certificate (sbverify run here again), inspect names the
  signer; a key that does not belong to the certificate, an already signed
  image and a file that is not an image are refused, leaving no output;
- inspect prints the header, PE view, .compat table, SBAT record, payload
  and kernel as the file and the kernel ELF hold them (read here with our
  own Python readers), and refuses files that are not images;
- measure prints PCR 9 as extended from zero with SHA-x(UTF-16LE load
  options with their terminating zero) and SHA-x(initrd files joined), in
  four banks (computed here with hashlib), for a table of texts;
- every command prints its usage for --help without doing anything.

Run: check_user_commands.py --make-image make_image --image zelno.img
     --kernel kernel.elf --work DIR
"""
import argparse
import hashlib
import os
import shutil
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
import elf_tools  # noqa: E402

BANKS = ("sha1", "sha256", "sha384", "sha512")
failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what)
    if not condition:
        failures.append(what)


def run(*command):
    return subprocess.run(command, capture_output=True, text=True)


def facts(text):
    return dict(line.split("=", 1) for line in text.splitlines() if "=" in line)


def expected_pcr9(events):
    values = {}
    for bank in BANKS:
        pcr = bytes(hashlib.new(bank).digest_size)
        for data in events:
            pcr = hashlib.new(bank, pcr + hashlib.new(bank, data).digest()).digest()
        values[bank] = pcr.hex()
    return values


def check_help(make_image):
    for command in ("keygen", "sign", "measure", "inspect"):
        r = run(make_image, command, "--help")
        check(r.returncode == 0 and r.stdout.startswith(f"usage: make_image {command}"),
              f"{command} --help prints its usage")


def check_keygen_and_sign(make_image, image, work):
    keys, other = os.path.join(work, "keys"), os.path.join(work, "other")
    r = run(make_image, "keygen", "--output", keys, "--subject", "/CN=Image check key")
    key, cert = os.path.join(keys, "signing.key"), os.path.join(keys, "signing.crt")
    check(r.returncode == 0 and facts(r.stdout) == {"key": key, "cert": cert}, "keygen names its two files")
    subject = run("openssl", "x509", "-in", cert, "-noout", "-subject").stdout
    check("Image check key" in subject, f"openssl reads the certificate: {subject.strip()}")
    check(run("openssl", "rsa", "-in", key, "-check", "-noout").returncode == 0, "openssl reads the key")
    r = run(make_image, "keygen", "--output", keys)
    check(r.returncode == 1 and "already holds" in r.stderr, "keygen will not overwrite a key")
    check(run(make_image, "keygen", "--output", other).returncode == 0, "a second key")

    signed = os.path.join(work, "signed.img")
    r = run(make_image, "sign", "--key", key, "--cert", cert, "--image", image, "--output", signed)
    check(r.returncode == 0 and r.stdout.strip() == f"signed={signed}", f"sign: {r.stdout.strip()} {r.stderr}")
    check(run("sbverify", "--cert", cert, signed).returncode == 0, "sbverify accepts the signed image")
    check(run("sbverify", "--cert", os.path.join(other, "signing.crt"), signed).returncode != 0,
          "sbverify refuses it against another certificate")
    inspected = facts(run(make_image, "inspect", "--image", signed).stdout)
    check(inspected.get("signed") == "yes" and inspected.get("signers") == "1", "inspect: signed=yes, 1 signer")
    check(inspected.get("signer.0") == "/CN=Image check key", f"inspect names the signer: {inspected.get('signer.0')}")
    check(facts(run(make_image, "inspect", "--image", image).stdout).get("signed") == "no",
          "inspect: the unsigned image has signed=no")

    refusals = [
        ("a key not of the certificate", [os.path.join(other, "signing.key"), cert, image], "sbsign failed"),
        ("an image signed already", [key, cert, signed], "signed already"),
        ("a file that is no image", [key, cert, cert], "is not a boot image"),
    ]
    for what, (k, c, i), message in refusals:
        out = os.path.join(work, "refused.img")
        r = run(make_image, "sign", "--key", k, "--cert", c, "--image", i, "--output", out)
        check(r.returncode == 1 and message in r.stderr and not os.path.exists(out),
              f"sign refuses {what}: {r.stderr.strip().splitlines()[0] if r.stderr.strip() else ''}")


def check_inspect(make_image, image, kernel_path):
    r = run(make_image, "inspect", "--image", image)
    check(r.returncode == 0, "inspect runs")
    f = facts(r.stdout)
    data = open(image, "rb").read()
    (protocol,) = struct.unpack_from("<H", data, 0x206)
    (flags,) = struct.unpack_from("<H", data, 0x236)
    payload_start, payload_bytes = struct.unpack_from("<II", data, 0x248)
    (footprint, handover) = struct.unpack_from("<II", data, 0x260)
    check(f["header.protocol_version"] == f"{protocol >> 8}.{protocol & 0xff} ({protocol:#x})",
          f"protocol version {f['header.protocol_version']}")
    check(f["header.capability_flags"].split()[0] == f"{flags:#x}", "capability flags")
    check(f["header.boot_footprint"] == f"{footprint:#x}", "boot footprint")
    check(f["header.handover_entry32"] == f"{handover:#x}" and f["header.handover_entry64"] == f"{handover + 0x200:#x}",
          "hand-over entries")
    check(f["header.entry64"].startswith("0x200 "), "64-bit entry at 0x200")

    pe = struct.unpack_from("<I", data, 0x3c)[0]
    sections = struct.unpack_from("<H", data, pe + 6)[0]
    optional = struct.unpack_from("<H", data, pe + 20)[0]
    check(f["pe.sections"] == str(sections), f"{sections} PE sections")
    table = pe + 24 + optional
    for i in range(sections):
        raw_name, vsize, vaddr, raw, _ptr = struct.unpack_from("<8sIIII", data, table + 40 * i)
        (flags_s,) = struct.unpack_from("<I", data, table + 40 * i + 36)
        name = raw_name.rstrip(b"\0")
        expected = (f"{name.decode()} address={vaddr:#x} size={vsize:#x} stored={raw:#x} "
                    f"flags={flags_s:#x}")
        check(f[f"pe.section.{i}"] == expected, f"section {i}: {expected}")
        if name == b".sbat":
            text = data[_ptr:_ptr + raw].split(b"\0")[0].decode()
            lines = text.rstrip("\n").split("\n")
            check([f.get(f"sbat.{n}") for n in range(len(lines))] == lines, "the SBAT record's lines")
            component = lines[1].split(",")
            check(component[0] == "zelno" and "invalid" not in text, f"SBAT component {lines[1]}")
        if name == b".compat":
            kind, size, machine, entry = struct.unpack_from("<BBHI", data, _ptr)
            check(f["compat.entries"] == "1" and f["compat.0"] == f"type={kind} machine={machine:#x} entry={entry:#x}",
                  f"compat record {f.get('compat.0')}")

    check(f["payload.bytes"] == f"{payload_bytes:#x}" and f["payload.format"] == "zstd", "payload size and format")
    frame = data[0x5000 + payload_start:]
    check(frame[:4] == b"\x28\xb5\x2f\xfd", "the payload is a zstd frame")
    checksum_flag = (frame[4] >> 2) & 1
    check(f["payload.checksum"] == ("yes" if checksum_flag else "no"), f"checksum flag {f['payload.checksum']}")
    (text_ptr,) = struct.unpack_from("<H", data, 0x20e)
    version = data[text_ptr + 0x200:].split(b"\0")[0].decode()
    check(f["version_text"] == version, f"version text {version!r}")

    kernel = elf_tools.read(kernel_path)
    check(f["kernel.entry"] == f"{kernel.entry:#x}", f"kernel entry {f['kernel.entry']}")
    loads = [s for s in kernel.segments if s.type == 1]
    check(f["kernel.segments"] == str(len(loads)), f"{len(loads)} kernel segments")
    for i, s in enumerate(loads):
        flags_text = ("r" if s.flags & 4 else "-") + ("w" if s.flags & 2 else "-") + ("x" if s.flags & 1 else "-")
        expected = (f"paddr={s.paddr:#x} vaddr={s.vaddr:#x} filesz={s.filesz:#x} memsz={s.memsz:#x} "
                    f"flags={flags_text}")
        check(f[f"kernel.segment.{i}"] == expected, f"kernel segment {i}: {expected}")


def check_inspect_refusals(make_image, image, work):
    data = open(image, "rb").read()
    cases = [
        ("an ELF file", open(sys.executable, "rb").read()[:65536], "no boot-sector signature"),
        ("an empty file", b"", "beyond the end of the file"),
        ("the image cut short", data[:0x6000], "beyond the end of the file"),
        ("the image without its PE signature", data[:0x40] + b"XX" + data[0x42:], "no PE signature"),
    ]
    for what, content, message in cases:
        path = os.path.join(work, "not-an-image")
        with open(path, "wb") as out:
            out.write(content)
        r = run(make_image, "inspect", "--image", path)
        check(r.returncode == 1 and "is not a boot image" in r.stderr and message in r.stderr and not r.stdout,
              f"inspect refuses {what}: {r.stderr.strip()}")


def check_measure(make_image, work):
    first, second = os.path.join(work, "first.initrd"), os.path.join(work, "second.initrd")
    with open(first, "wb") as f:
        f.write(bytes(range(256)) * 300 + b"odd")
    with open(second, "wb") as f:
        f.write(b"\x00second part")
    joined = open(first, "rb").read() + open(second, "rb").read()
    utf16 = lambda text: text.encode("utf-16-le") + b"\0\0"  # noqa: E731
    cases = [
        ("load options and one initrd", "console=ttyS0 initrd=initrd", [first], [utf16("console=ttyS0 initrd=initrd"),
                                                                               open(first, "rb").read()]),
        ("two initrd files joined", r"\zelno.efi a initrd=\first initrd=\second", [first, second],
         [utf16(r"\zelno.efi a initrd=\first initrd=\second"), joined]),
        ("load options alone", "quiet", [], [utf16("quiet")]),
        ("text beyond ASCII, a surrogate pair among it", "motd=é€😀", [], [utf16("motd=é€😀")]),
        ("nothing measured", "", [], []),
    ]
    for what, text, initrds, events in cases:
        command = [make_image, "measure", "--load-options", text]
        for path in initrds:
            command += ["--initrd", path]
        r = run(*command)
        expected = {f"pcr9.{bank}": value for bank, value in expected_pcr9(events).items()}
        check(r.returncode == 0 and facts(r.stdout) == expected and list(facts(r.stdout)) == list(expected),
              f"measure, {what}")
    r = subprocess.run([os.fsencode(make_image), b"measure", b"--load-options", b"a\xff\xfe"],
                       capture_output=True, text=True)
    check(r.returncode == 1 and "not UTF-8" in r.stderr, f"measure refuses text that is not UTF-8: {r.stderr.strip()}")
    r = run(make_image, "measure", "--load-options", "x", "--initrd", os.path.join(work, "missing"))
    check(r.returncode == 1 and f"{os.path.join(work, 'missing')}: no such file" in r.stderr,
          f"measure names a missing file: {r.stderr.strip()}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--make-image", required=True)
    parser.add_argument("--image", required=True)
    parser.add_argument("--kernel", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    check_help(args.make_image)
    check_keygen_and_sign(args.make_image, args.image, args.work)
    check_inspect(args.make_image, args.image, args.kernel)
    check_inspect_refusals(args.make_image, args.image, args.work)
    check_measure(args.make_image, args.work)
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
