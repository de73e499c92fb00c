#!/usr/bin/env python3
"""Checks the image build's objects and the linked protected-mode image.

The image is loaded anywhere and never relocated at run time, and SSE is off
while it runs. So:
  - in every object, and in the linked image (which keeps its relocations for
    this check), relocations against loaded sections are PC-relative only
    (no absolute 64- or 32-bit address, no GOT entry);
  - the linked image has no dynamic section and no undefined symbol;
  - no instruction names an MMX, SSE, AVX or mask register.
"""
import argparse
import re
import subprocess
import sys

ALLOWED = {"R_X86_64_PC32", "R_X86_64_PLT32", "R_X86_64_PC64", "R_X86_64_PC16", "R_X86_64_PC8",
           "R_X86_64_NONE"}
VECTOR_REGISTER = re.compile(r"%(?:[xyz]mm\d+|mm\d|k[0-7]\b)")


def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def section_table(path):
    """Index -> (name, flags) from readelf -SW."""
    sections = {}
    for line in run("readelf", "-SW", path).splitlines():
        m = re.match(r"\s*\[\s*(\d+)\]\s+(\S*)\s+(\S+)\s+\S+\s+\S+\s+\S+\s+\S+\s*([A-Za-z]*)\s+\d+\s+(\d+)", line)
        if m:
            index, name, _type, flags, _info = m.groups()
            sections[int(index)] = (name, flags)
    return sections


def check_object(path, problems):
    sections = section_table(path)
    by_name = {name: flags for name, flags in sections.values()}
    current_target_alloc = False
    for line in run("readelf", "-rW", path).splitlines():
        m = re.match(r"Relocation section '([^']+)'", line)
        if m:
            target = m.group(1)[len(".rela"):] if m.group(1).startswith(".rela") else m.group(1)[4:]
            current_target_alloc = "A" in by_name.get(target, "")
            current_section = m.group(1)
            continue
        fields = line.split()
        if len(fields) >= 3 and fields[2].startswith("R_X86_64"):
            if current_target_alloc and fields[2] not in ALLOWED:
                symbol = fields[4] if len(fields) > 4 else "?"
                problems.append(f"{path}: {current_section}: {fields[2]} against {symbol}")


def check_linked(path, problems):
    if "There is no dynamic section" not in run("readelf", "-dW", path):
        problems.append(f"{path}: the linked image has a dynamic section")
    check_object(path, problems)
    undefined = run("nm", "-u", path).strip()
    if undefined:
        problems.append(f"{path}: undefined symbols: {undefined}")
    for line in run("objdump", "-d", "--no-show-raw-insn", path).splitlines():
        if VECTOR_REGISTER.search(line):
            problems.append(f"{path}: vector register in: {line.strip()}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--linked", required=True)
    parser.add_argument("--objects", nargs="+", required=True)
    args = parser.parse_args()
    problems = []
    for obj in args.objects:
        check_object(obj, problems)
    check_linked(args.linked, problems)
    for p in problems[:60]:
        print(p)
    if problems:
        print(f"{len(problems)} problems")
        return 1
    print(f"checked {len(args.objects)} objects and the linked image: position-independent, "
          f"self-contained, no vector registers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
