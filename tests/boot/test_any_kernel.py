"""Boot tests of the boot tool on kernels written outside the project
(tests/outside_kernel: built only to the README's rules, none of the test
kernel's reporting): each is packed with tools/pack_kernel.py, as a user
would, and booted with tools/boot_image.py on every route. The tool must see
the kernel's entry by itself and end with the outcome line and exit status
of its documentation:

  a kernel that keeps running     the timeout ends QEMU; "the kernel was entered"
  one that writes to debug-exit   QEMU's status 33 named; "the kernel was entered"
  one that triple-faults at once  the guest's reset named; "the kernel was entered"

and, beside them, the image stopping before the kernel (the 32-bit entry
on a processor without long mode) and the bundled test kernel's checks.

Run: test_any_kernel.py --build BUILD --loop K --exit K --triple K
     [--qemu PATH] [TestCase.test_name]
"""

import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, os.pardir, os.pardir, "tools")
sys.path.insert(0, HERE)
import harness  # noqa: E402
from harness import paths  # noqa: E402

ROUTES = ("uefi", "ovmf-kernel", "handover64", "handover32", "compat32", "direct32", "direct64")
KERNELS = ("loop", "exit", "triple")
# The running kernel is stopped by the timeout: long enough for the slowest
# firmware start (ia32 OVMF) on a busy machine; SeaBIOS and the Multiboot
# loader take well under a second. The others end QEMU soon after their entry.
def loop_timeout(route):
    return 20 if route.startswith("direct") else 60


TIMEOUT = 240

QEMU_END = {
    "loop": re.compile(r"^QEMU was still running at the [0-9]+ s timeout; the tool stopped it$"),
    "exit": re.compile(r"^QEMU exited with status 33 after [0-9.]+ s: "
                       r"the guest wrote 0x10 to the debug-exit port 0xf4$"),
    "triple": re.compile(r"^QEMU exited with status 0 after [0-9.]+ s: the guest reset the machine "),
}


def boot_tool(image, route, timeout, *extra):
    """Runs tools/boot_image.py; returns (exit status, its output lines)."""
    command = [sys.executable, os.path.join(TOOLS, "boot_image.py"), "--build", paths["build"],
               "--image", image, "--route", route, "--timeout", str(timeout), *extra]
    result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            timeout=timeout + 120)
    return result.returncode, result.stdout.rstrip("\n").split("\n"), result.stderr


class AnyKernel(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory(prefix="any-kernel-")
        cls.images = {}
        for kind in KERNELS:
            out_dir = os.path.join(cls.work.name, kind)
            result = subprocess.run([sys.executable, os.path.join(TOOLS, "pack_kernel.py"),
                                     "--build", paths["build"], "--kernel", paths[kind],
                                     "--out-dir", out_dir], capture_output=True, text=True, check=True)
            cls.images[kind] = result.stdout.strip().split("\n")[-1]

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def check_route(self, route):
        results = harness.boot_many(
            lambda kind: boot_tool(self.images[kind], route, loop_timeout(route) if kind == "loop" else TIMEOUT),
            KERNELS, workers=len(KERNELS))
        entered = re.compile(rf"^route {re.escape(route)}: the kernel was entered "
                             r"\(at 0x[0-9a-f]+ after [0-9.]+ s\)$")
        for kind, (status, lines, stderr) in zip(KERNELS, results):
            with self.subTest(kernel=kind):
                shown = "\n".join(lines[-30:]) + "\n" + stderr
                self.assertEqual(status, 0, shown)
                self.assertRegex(lines[-1], entered, shown)
                self.assertRegex(lines[-2], QEMU_END[kind], shown)
                self.assertNotIn("None", "\n".join(lines[-2:]))
                if kind != "triple":
                    self.assertIn("outside kernel: entered", lines, "COM1 was not shown\n" + shown)

    def test_uefi(self):
        self.check_route("uefi")

    def test_ovmf_kernel(self):
        self.check_route("ovmf-kernel")

    def test_handover64(self):
        self.check_route("handover64")

    def test_handover32(self):
        self.check_route("handover32")

    def test_compat32(self):
        self.check_route("compat32")

    def test_direct32(self):
        self.check_route("direct32")

    def test_direct64(self):
        self.check_route("direct64")

    def test_image_stops_before_the_kernel(self):
        # The 32-bit entry checks the processor first: without long mode it
        # stops, and the kernel is never entered.
        status, lines, stderr = boot_tool(self.images["exit"], "direct32", 20, "--cpu", "qemu32")
        shown = "\n".join(lines[-30:]) + "\n" + stderr
        self.assertEqual(status, 1, shown)
        self.assertRegex(lines[-1], r"^route direct32: the image stopped before the kernel; "
                                    r"(its last message: \".+\"|it printed no message of its own on COM1)$",
                         shown)
        self.assertEqual(lines[-2], "QEMU was still running at the 20 s timeout; the tool stopped it", shown)

    def test_test_kernel_checks_pass(self):
        status, lines, stderr = boot_tool(os.path.join(paths["build"], "zelno.img"), "uefi", TIMEOUT)
        shown = "\n".join(lines[-30:]) + "\n" + stderr
        self.assertEqual(status, 0, shown)
        self.assertEqual(lines[-1], "route uefi: the test kernel's checks passed", shown)
        self.assertRegex(lines[-2], r"^QEMU exited with status 99 after [0-9.]+ s: the guest wrote 0x31 ")


if __name__ == "__main__":
    harness.main(["build", "loop", "exit", "triple"])
