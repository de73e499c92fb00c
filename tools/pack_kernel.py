#!/usr/bin/env python3
"""Packs any kernel into a boot image of its own, after the build, without
touching the build's zelno.img or its tests:

  pack_kernel.py --kernel FILE [--name NAME] [--out-dir DIR] [--build DIR]

(scripts/pack.sh builds what it needs first, then runs it.)

The image and its intermediate files (payload.S, payload.zst, payload.o,
image.elf, image.map, image.facts) go to BUILD/kernels/NAME/ (NAME: the
kernel file's name without its extension) or to --out-dir. The steps are the
build's own for zelno.img (make_image pack, the assembler, the link with
image.ld, make_image write), with the programs, flags, objects and
settings the build wrote to BUILD/image/pack_recipe.json. The last line
printed is the image's path.

Exit status: 0 packed; 1 make_image refused the kernel (its message says
why) or a step failed; 2 a wrong option, a missing kernel file, or a build
folder that was not built.
"""
import argparse
import json
import os
import re
import subprocess
import sys

TOOLS = os.path.dirname(os.path.abspath(__file__))
RECIPE = os.path.join("image", "pack_recipe.json")
IMAGE_NAME = "zelno.img"


class PackError(Exception):
    def __init__(self, message, status):
        super().__init__(message)
        self.status = status


def default_name(kernel):
    base = os.path.splitext(os.path.basename(kernel))[0]
    return re.sub(r"[^A-Za-z0-9._-]", "_", base) or "kernel"


def read_recipe(build):
    path = os.path.join(build, RECIPE)
    try:
        with open(path) as f:
            recipe = json.load(f)
    except FileNotFoundError:
        raise PackError(f"{path} is missing: build first (scripts/build.sh)", 2) from None
    missing = [p for p in [recipe["make_image"]] + recipe["objects_before_payload"]
               + recipe["objects_after_payload"] if not os.path.isfile(p)]
    if missing:
        raise PackError(f"the build in {build} is not complete ({missing[0]} is missing): "
                        "build first (scripts/build.sh)", 2)
    return recipe


def _step(command, what):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if result.returncode != 0:
        output = result.stdout.strip()
        raise PackError(output if output.startswith("make_image: ") else
                        f"{what} failed:\n{' '.join(command)}\n{output}", 1)


def pack(kernel, out_dir, recipe):
    """Builds out_dir/zelno.img around kernel; returns its path."""
    if not os.path.isfile(kernel):
        raise PackError(f"no kernel file {kernel}", 2)
    kernel = os.path.abspath(kernel)
    os.makedirs(out_dir, exist_ok=True)
    work = os.path.abspath(out_dir)
    image = os.path.join(work, IMAGE_NAME)
    make_image = recipe["make_image"]
    _step([make_image, "pack", "--kernel", kernel, "--level", str(recipe["level"]),
           *recipe["pack_args"], "--asm", os.path.join(work, "payload.S"),
           "--payload", os.path.join(work, "payload.zst")], "packing the kernel")
    _step([recipe["cc"], "-c", os.path.join(work, "payload.S"), "-o", os.path.join(work, "payload.o")],
          "assembling the payload")
    _step([recipe["ld"], *recipe["link_flags"], "-T", recipe["linker_script"],
           "-Map", os.path.join(work, "image.map"), "-o", os.path.join(work, "image.elf"),
           *recipe["objects_before_payload"], os.path.join(work, "payload.o"),
           *recipe["objects_after_payload"]], "linking the protected-mode image")
    _step([make_image, "write", "--kernel", kernel, "--elf", os.path.join(work, "image.elf"),
           "--out", image, "--facts", os.path.join(work, "image.facts")], "writing the image")
    return image


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="pack_kernel.py",
        description="Packs a kernel into a boot image of its own (BUILD/kernels/NAME/zelno.img) "
                    "and prints the image's path; the build's zelno.img and tests stay as they are.")
    parser.add_argument("--kernel", required=True, metavar="FILE",
                        help="the ELF64 kernel, built to the README's rules")
    parser.add_argument("--name", help="the folder's name under BUILD/kernels/ "
                                       "(default: the kernel file's name without extension)")
    parser.add_argument("--out-dir", metavar="DIR", help="the folder for the image instead")
    parser.add_argument("--build", default=os.path.normpath(os.path.join(TOOLS, "..", "build")), metavar="DIR",
                        help="the build folder (default: build/ beside tools/)")
    parser.add_argument("--check-options", action="store_true",
                        help="only check the options and the kernel file, pack nothing "
                             "(scripts/pack.sh does this before it builds)")
    args = parser.parse_args(argv)
    out_dir = args.out_dir or os.path.join(args.build, "kernels", args.name or default_name(args.kernel))
    try:
        if args.check_options:
            if not os.path.isfile(args.kernel):
                raise PackError(f"no kernel file {args.kernel}", 2)
            return 0
        image = pack(args.kernel, out_dir, read_recipe(args.build))
    except PackError as error:
        print(f"pack_kernel.py: {error}", file=sys.stderr)
        return error.status
    print(image)
    return 0


if __name__ == "__main__":
    sys.exit(main())
