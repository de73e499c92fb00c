#!/usr/bin/env python3
"""--help on every command a user meets prints its usage at once, and builds
nothing: each runs with BUILD_DIR (and --build) naming a folder that does not
exist, which must still not exist afterwards. scripts/run.sh also refuses a
wrong option or a missing kernel file before it builds."""
import argparse
import os
import subprocess
import sys
import tempfile


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--make-image", required=True)
    args = parser.parse_args()
    root = args.root
    work = tempfile.mkdtemp(prefix="help-test-")
    build = os.path.join(work, "build")
    env = dict(os.environ, BUILD_DIR=build)
    tool = os.path.join(root, "tools")
    help_cases = [
        [os.path.join(root, "scripts", "run.sh"), "--help"],
        [os.path.join(root, "scripts", "run.sh"), "--route", "direct64", "-h"],
        [os.path.join(root, "scripts", "test.sh"), "--help"],
        [os.path.join(root, "scripts", "pack.sh"), "--help"],
        [sys.executable, os.path.join(tool, "boot_image.py"), "--build", build, "--help"],
        [sys.executable, os.path.join(tool, "pack_kernel.py"), "--build", build, "--help"],
        [args.make_image, "--help"],
        [args.make_image, "help"],
        [os.path.join(root, "scripts", "run.sh"), "--route", "uefi-secure", "--help"],
    ]
    for command in ("check", "pack", "write", "keygen", "sign", "measure", "inspect"):
        help_cases.append([args.make_image, command, "--help"])
        help_cases.append([args.make_image, "--help", command])
    # A refusal before any build: the message, status 2.
    refusals = [
        ([os.path.join(root, "scripts", "run.sh"), "--route", "nosuch"], "invalid choice: 'nosuch'"),
        ([os.path.join(root, "scripts", "run.sh"), "--timeout", "soon"], "not a number of seconds"),
        ([os.path.join(root, "scripts", "run.sh"), "--kernel", os.path.join(work, "none.elf")],
         "no kernel file"),
        ([os.path.join(root, "scripts", "pack.sh"), "--kernel", os.path.join(work, "none.elf")],
         "no kernel file"),
        ([os.path.join(root, "scripts", "run.sh"), "--route", "uefi-secure"],
         "--route uefi-secure needs --enrol-cert CERT"),
        ([os.path.join(root, "scripts", "run.sh"), "--route", "uefi-secure", "--enrol-cert",
          os.path.join(work, "none.crt"), "--enrol-key", os.path.join(work, "none.key")],
         "no such file"),
        ([os.path.join(root, "scripts", "run.sh"), "--enrol-cert", os.path.join(work, "none.crt")],
         "belong to --route uefi-secure"),
    ]
    passed, failed = 0, []

    def check(name, ok, detail):
        nonlocal passed
        if ok and not os.path.exists(build):
            passed += 1
            print(f"ok   {name}")
        else:
            failed.append(name)
            print(f"FAIL {name}: {detail}" + ("; it made the build folder" if os.path.exists(build) else ""))

    for command in help_cases:
        result = subprocess.run(command, env=env, capture_output=True, text=True, timeout=60,
                                stdin=subprocess.DEVNULL)
        name = " ".join(os.path.basename(command[0]) if i == 0 else a for i, a in enumerate(command)
                        if a != build and a != sys.executable)
        check(name, result.returncode == 0 and result.stdout.startswith("usage:") and not result.stderr,
              f"exit {result.returncode}, stdout {result.stdout[:200]!r}, stderr {result.stderr[:200]!r}")
    for command, message in refusals:
        result = subprocess.run(command, env=env, capture_output=True, text=True, timeout=60,
                                stdin=subprocess.DEVNULL)
        name = " ".join(os.path.basename(a) if i == 0 else a for i, a in enumerate(command))
        check(name, result.returncode == 2 and message in result.stderr,
              f"exit {result.returncode}, stderr {result.stderr[:300]!r}")
    print(f"{passed} passed, {len(failed)} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
