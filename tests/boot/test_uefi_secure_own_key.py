"""Boot tests: Secure Boot with a key of one's own under x64 OVMF (the
uefi-secure route, tools/secure_boot.py). A key and certificate made at
test time (make_image keygen) are enrolled as PK, KEK and db into a fresh
variable store in setup mode by our enrolment program inside the firmware;
then, with Secure Boot enforced on that store:

- the image signed with that key (make_image sign) boots, and the test
  kernel reports Secure Boot state 3 (enabled);
- the unsigned image is refused, which the boot tool reports as the
  firmware's refusal (its own outcome line and exit status), not as a
  timeout;
- the image signed with another key made at test time is refused;
- the boot tool given the kernel itself (--kernel with --sign-key and
  --sign-cert) packs it with tools/pack_kernel.py into BUILD/kernels/NAME/
  and signs it there; the signed image verifies, and the tool sees the
  kernel entered and the test kernel's checks passed, as on every route.

- a kernel written outside the project (tests/outside_kernel), packed and
  signed by the tool, is seen entered by the tool's entry watch.

Run: test_uefi_secure_own_key.py --image zelno.img --make_image make_image
     --enrol efi_enrol.efi --kernel test_kernel.elf --outside_kernel K.elf
     [--qemu PATH] [TestCase.test_name]
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, os.pardir, os.pardir, "tools"))
import harness  # noqa: E402
import kernel_report  # noqa: E402
import boot_image  # noqa: E402
import pack_kernel  # noqa: E402
import secure_boot  # noqa: E402
from harness import paths  # noqa: E402

BOOT_TOOL = os.path.join(HERE, os.pardir, os.pardir, "tools", "boot_image.py")
TIMEOUT = 120


def setUpModule():
    global work
    work = tempfile.mkdtemp(prefix="boot-uefi-secure-")


def tearDownModule():
    shutil.rmtree(work, ignore_errors=True)


def make_image(*args):
    return subprocess.run([paths["make_image"], *args], check=True, capture_output=True, text=True).stdout


class OwnKeySecureBoot(harness.BootAssertions, unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.keys = os.path.join(work, "ours")
        cls.other_keys = os.path.join(work, "other")
        make_image("keygen", "--output", cls.keys, "--subject", "/CN=Zelno boot test key")
        make_image("keygen", "--output", cls.other_keys, "--subject", "/CN=Another key")
        cls.key, cls.cert = (os.path.join(cls.keys, name) for name in ("signing.key", "signing.crt"))
        cls.signed = os.path.join(work, "signed.img")
        cls.signed_other = os.path.join(work, "signed-other.img")
        make_image("sign", "--key", cls.key, "--cert", cls.cert, "--image", paths["image"], "--output", cls.signed)
        make_image("sign", "--key", os.path.join(cls.other_keys, "signing.key"),
                   "--cert", os.path.join(cls.other_keys, "signing.crt"), "--image", paths["image"],
                   "--output", cls.signed_other)
        cls.store, cls.enrolment = secure_boot.enrolled_store(cls.cert, cls.key, paths["enrol"],
                                                              os.path.join(work, "enrol"), timeout=TIMEOUT)

    def test_enrolment_wrote_the_three_variables_and_left_setup_mode(self):
        log = self.enrolment
        for name in secure_boot.KEY_VARIABLES:
            self.assertTrue(log.has_line(f"efi-enrol: wrote {name} ("), log.describe())
        self.assertTrue(log.has_line(secure_boot.ENROLLED_LINE), log.describe())
        # It resets the machine, which ends QEMU under -no-reboot.
        self.assertEqual(log.status, harness.TRIPLE_FAULT, log.describe())

    def test_image_signed_with_the_enrolled_key_boots_with_secure_boot_on(self):
        result, refused = secure_boot.boot_enforced(self.signed, self.store, work, timeout=TIMEOUT)
        self.assertIsNone(refused, result.describe())
        self.assert_kernel_passed(result)
        self.assertEqual(result.number("uefi_sb_state"), kernel_report.SECURE_BOOT_ENABLED, result.describe())

    def test_image_signed_with_another_key_is_refused(self):
        result, refused = secure_boot.boot_enforced(self.signed_other, self.store, work, timeout=TIMEOUT)
        self.assertIsNotNone(refused, result.describe())
        self.assertTrue(result.stopped, result.describe())
        self.assertFalse(any(line.startswith("EFI stub") for line in result.lines), result.describe())
        self.assertEqual(result.facts, {}, result.describe())

    def boot_tool(self, *args, timeout=2 * TIMEOUT):
        build = os.path.dirname(os.path.dirname(paths["enrol"]))
        return subprocess.run([sys.executable, BOOT_TOOL, "--route", "uefi-secure", "--build", build,
                               "--enrol-cert", self.cert, *args], capture_output=True, text=True, timeout=timeout)

    def test_unsigned_image_is_refused_and_the_tool_says_so(self):
        started = time.monotonic()
        done = self.boot_tool("--enrol-key", self.key, "--image", paths["image"])
        seconds = time.monotonic() - started
        last = done.stdout.strip().split("\n")[-1]
        self.assertEqual(done.returncode, boot_image.EXIT_REFUSED, done.stdout + done.stderr)
        self.assertTrue(last.startswith("route uefi-secure: the firmware refused the image ("), done.stdout)
        self.assertTrue(any(text in last for text in secure_boot.REFUSAL_LINES), last)
        self.assertNotIn("kernel-facts-begin", done.stdout)
        # Stopped at the refusal, not at the tool's own timeout.
        self.assertLess(seconds, boot_image.DEFAULT_TIMEOUT, done.stdout)

    def test_the_tool_packs_and_signs_a_kernel_and_boots_it(self):
        done = self.boot_tool("--kernel", paths["kernel"], "--sign-key", self.key, "--sign-cert", self.cert,
                              timeout=600)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(done.stdout.strip().split("\n")[-1], "route uefi-secure: the test kernel's checks passed",
                         done.stdout)
        self.assertIn("uefi_sb_state=0x3", done.stdout.split(), done.stdout)
        build = os.path.dirname(os.path.dirname(paths["enrol"]))
        signed = os.path.join(build, "kernels", pack_kernel.default_name(paths["kernel"]), secure_boot.SIGNED_IMAGE)
        verify = subprocess.run(["sbverify", "--cert", self.cert, signed], capture_output=True, text=True)
        self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)

    def test_the_tool_sees_an_outside_kernel_entered(self):
        done = self.boot_tool("--kernel", paths["outside_kernel"], "--sign-key", self.key,
                              "--sign-cert", self.cert, timeout=600)
        lines = done.stdout.strip().split("\n")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertRegex(lines[-1], r"^route uefi-secure: the kernel was entered \(at 0x[0-9a-f]+ after [0-9.]+ s\)$",
                         done.stdout)
        self.assertIn("outside kernel: entered", lines, done.stdout)


if __name__ == "__main__":
    harness.main(["image", "make_image", "enrol", "kernel", "outside_kernel"])
