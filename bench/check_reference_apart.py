#!/usr/bin/env python3
"""Checks that a benchmark keeps the system's libzstd apart from the image's zstd.

The benchmarks link the image build's zstd into an executable that also loads
the system's libzstd (to pack payloads, and as the reference they time). The
dynamic linker searches the executable first: any symbol the executable
exports under a name that libzstd defines or calls (ZSTD_*, HUF_*, memcpy,
...) captures libzstd's own calls, and the reference then runs partly on the
image's code. So no symbol of libzstd's dynamic table may be defined in the
executable's.

usage: check_reference_apart.py LIBZSTD EXECUTABLE...
"""
import subprocess
import sys


def dynamic_symbols(path, defined_only):
    """Names in the dynamic symbol table. With defined_only, those the file
    defines itself: a versioned definition in an executable (stderr@GLIBC_...)
    is a copy of another library's object that the linker placed there, and
    stays that library's symbol."""
    args = ["nm", "-D", "--defined-only" if defined_only else "--no-sort", path]
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        fields = line.split()
        if not fields:
            continue
        name, _, version = fields[-1].partition("@")
        if defined_only and version:
            continue
        names.add(name)
    return names


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    library = dynamic_symbols(argv[1], defined_only=False)
    if not any(name.startswith("ZSTD_") for name in library):
        print(f"{argv[1]}: no ZSTD_ symbol in its dynamic table: not libzstd?", file=sys.stderr)
        return 2
    failed = False
    for executable in argv[2:]:
        shared = sorted(dynamic_symbols(executable, defined_only=True) & library)
        if shared:
            failed = True
            print(f"{executable} exports {len(shared)} symbol(s) of {argv[1]}, which bind there "
                  f"instead of in the library: {' '.join(shared[:20])}"
                  + (" ..." if len(shared) > 20 else ""))
        else:
            print(f"{executable}: no symbol of {argv[1]} binds into it")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
