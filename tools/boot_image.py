#!/usr/bin/env python3
"""The main job: boot the image in QEMU once, through the test loader's
32-bit entry route, and print what the test kernel reports it was handed.

Run: boot_image.py --loader build/tests/loader/test_loader.elf --image build/zelno.img
                   [--cpu max] [--entry 32|64] [-- kernel command line]
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "boot"))
import harness  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--loader", required=True)
    parser.add_argument("--image", required=True)
    parser.add_argument("--cpu", default="max")
    parser.add_argument("--entry", default="32", choices=("32", "64"))
    parser.add_argument("cmdline", nargs="*", default=["earlyprintk=serial"])
    args = parser.parse_args()
    options = [f"entry={args.entry}"] + (["map-lowmem"] if args.entry == "64" else [])
    result = harness.boot(args.loader, image=args.image, options=options,
                          cmdline=" ".join(args.cmdline), cpu=args.cpu)
    print(" ".join(result.command))
    print(result.log, end="" if result.log.endswith("\n") else "\n")
    ok = result.status == 99 and result.result == "ok"
    print(f"QEMU exit status {result.status}: " +
          ("the image booted the test kernel, which checked its hand-off" if ok else "BOOT FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
