#!/usr/bin/env python3
"""Proves that the build enforces the floors of the image's folders.

Copies the image's sources and the CMake files to a scratch folder and
builds the floors there (tests/floors/probe/) three ways:
  - as they are: every floor builds;
  - for each case below, with one include added that runs against the
    direction (a floor reaching a floor above it, or one front end reaching
    the other): that floor's build fails, because its view of the tree holds
    no such file;
  - with an include that steps around the views by a relative path: refused;
  - with an include of a floor below, which the direction allows: it builds.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

# The refusal of an include that the floor's view does not hold, and of one
# that would step around the view by a relative path.
NOT_IN_VIEW = "No such file"
NOT_FROM_ROOT = "include by a path from the root"

# (file that gets the include, the header it includes, the refusal expected,
# or None where the direction allows it)
CASES = [
    ("boot/runtime/bitmap.cpp", "boot/firmware/efi_types.h", NOT_IN_VIEW),
    ("boot/firmware/firmware_tables.cpp", "boot/confidential/sev.h", NOT_IN_VIEW),
    ("boot/confidential/tdx.cpp", "boot/paging/identity_map.h", NOT_IN_VIEW),
    ("boot/paging/paging_levels.cpp", "boot/decompressor/load_address.h", NOT_IN_VIEW),
    ("boot/decompressor/serial_options.cpp", "boot/uefi/boot_options.h", NOT_IN_VIEW),
    ("boot/uefi/boot_options.cpp", "boot/decompressor/serial_options.h", NOT_IN_VIEW),
    ("boot/decompressor/serial_options.cpp", "../uefi/boot_options.h", NOT_FROM_ROOT),
    ("boot/confidential/ghcb.cpp", "boot/confidential/../paging/identity_map.h", NOT_FROM_ROOT),
    ("boot/uefi/boot_options.cpp", "boot/paging/paging_levels.h", None),
]


def floor_of(path):
    return path.split("/")[1]


def run(command, cwd=None):
    return subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True, help="the repository's root")
    parser.add_argument("--generated", required=True, help="the main build's generated headers")
    parser.add_argument("--jobs", default="4")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="floors-") as scratch:
        tree = os.path.join(scratch, "tree")
        for folder in ("boot", "cmake"):
            shutil.copytree(os.path.join(args.source, folder), os.path.join(tree, folder),
                            ignore=shutil.ignore_patterns("CMakeLists.txt"), symlinks=True)
        build = os.path.join(scratch, "build")
        configured = run(["cmake", "-S", os.path.join(os.path.abspath(args.source), "tests/floors/probe"), "-B", build,
                          "-DCMAKE_BUILD_TYPE=Debug", f"-DBOOT_SOURCE_ROOT={tree}",
                          f"-DBOOT_GENERATED_DIR={os.path.abspath(args.generated)}"])
        if configured.returncode != 0:
            print(configured.stdout)
            return "the probe project did not configure"

        def build_floor(floor):
            return run(["cmake", "--build", build, "-j", args.jobs, "--target", f"probe_{floor}"])

        failures = []
        for floor in ("runtime", "firmware", "confidential", "paging", "decompressor", "uefi"):
            result = build_floor(floor)
            if result.returncode != 0:
                print(result.stdout[-4000:])
                failures.append(f"the unchanged floor {floor} does not build")
        if failures:
            return "; ".join(failures)

        for path, header, refusal in CASES:
            source = os.path.join(tree, path)
            with open(source) as f:
                original = f.read()
            with open(source, "w") as f:
                f.write(f'#include "{header}"\n' + original)
            result = build_floor(floor_of(path))
            with open(source, "w") as f:
                f.write(original)
            # Touch the restored file so that the next build sees it anew.
            os.utime(source)
            if refusal is None:
                verdict = "builds" if result.returncode == 0 else "FAILS"
                if result.returncode != 0:
                    print(result.stdout[-4000:])
                    failures.append(f"{path} including {header} (allowed) does not build")
            else:
                named = header in result.stdout and refusal in result.stdout
                verdict = "fails to build" if result.returncode != 0 and named else "BUILDS"
                if verdict != "fails to build":
                    print(result.stdout[-4000:])
                    failures.append(f"{path} including {header} (against the direction) was not refused")
            print(f"{path} + {header}: {verdict}")
    if failures:
        return "; ".join(failures)
    print("every floor builds, and each include against the direction fails to build")
    return 0


if __name__ == "__main__":
    sys.exit(main())
