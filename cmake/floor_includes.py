#!/usr/bin/env python3
"""Refuses the includes that would step around the floors' views.

A floor's sources are compiled against a view of the tree that holds only
the folders it may use, but a quoted include is looked up first beside the
including file, in the tree itself: "../uefi/x.h" would find a folder the
view leaves out. So an include of the image's sources either names a file
of the same folder (no slash) or a path from the root ("boot/..."), never
one with "..". Writes the stamp file when every include passes.
"""
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def main():
    stamp, files = sys.argv[1], sys.argv[2:]
    refused = []
    for path in files:
        with open(path, errors="replace") as f:
            for number, line in enumerate(f, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                name = match.group(1)
                if ".." in name.split("/") or ("/" in name and not name.startswith("boot/")):
                    refused.append(f'{path}:{number}: #include "{name}": include by a path from the '
                                   'root ("boot/<folder>/...") or by a name in the same folder')
    if refused:
        print("\n".join(refused), file=sys.stderr)
        return 1
    with open(stamp, "w") as f:
        f.write("ok\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
