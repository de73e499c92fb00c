#!/usr/bin/env python3
"""Packing one's own kernel (tools/pack_kernel.py, which scripts/pack.sh and
scripts/run.sh --kernel use) writes an image in a folder of its own and
leaves the build as it was: zelno.img, zelno-large.img, their facts and the
list of tests are byte for byte the same afterwards. The printed last line
is the image's path, and the image carries that kernel."""
import argparse
import hashlib
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "tools"))
import kernel_entry  # noqa: E402

NAME = "pack_check"


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--kernel", required=True)
    args = parser.parse_args()
    kept = [os.path.join(args.build, p) for p in (
        "zelno.img", "zelno-large.img", "image/boot_image/image.facts",
        "image/boot_image_large/image.facts", "CTestTestfile.cmake")]
    before = {p: digest(p) for p in kept}

    def test_list():
        return subprocess.run(["ctest", "--test-dir", args.build, "-N"], capture_output=True,
                              text=True, check=True).stdout

    tests_before = test_list()
    out_dir = os.path.join(args.build, "kernels", NAME)
    shutil.rmtree(out_dir, ignore_errors=True)
    result = subprocess.run([sys.executable, os.path.join(args.root, "tools", "pack_kernel.py"),
                             "--build", args.build, "--kernel", args.kernel, "--name", NAME],
                            capture_output=True, text=True)
    failures = []
    image = result.stdout.strip().split("\n")[-1] if result.stdout.strip() else ""
    if result.returncode != 0:
        failures.append(f"pack_kernel.py failed ({result.returncode}): {result.stderr}")
    elif image != os.path.join(os.path.abspath(out_dir), "zelno.img") or not os.path.isfile(image):
        failures.append(f"the last line {image!r} is not the image in {out_dir}")
    else:
        packed = kernel_entry.KernelEntry.from_image(image)
        with open(args.kernel, "rb") as f:
            expected = kernel_entry.KernelEntry.from_elf(kernel_entry.elf_tools.Elf(f.read()))
        if packed != expected or packed.test_kernel:
            failures.append("the image does not carry the kernel given")
    for path, value in before.items():
        if digest(path) != value:
            failures.append(f"{path} changed")
    if test_list() != tests_before:
        failures.append("the list of tests changed")
    for failure in failures:
        print("FAIL " + failure)
    print(f"image: {image}")
    print(f"{0 if failures else 1} passed, {1 if failures else 0} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
