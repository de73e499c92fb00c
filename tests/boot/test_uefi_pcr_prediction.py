"""Boot tests: `make_image measure` predicts PCR 9. The image boots under x64
OVMF with swtpm as its TPM; after QEMU ends, PCR 9 is read back from swtpm
with tpm2-tools (tpm_readback.py) and must equal, in every bank the TPM
keeps (SHA-256 among them), what make_image measure printed for the same
load options and initial RAM disk. Routes:

- OVMF starting the image with -kernel, -append and -initrd: the load
  options are the -append text followed by " initrd=initrd";
- OVMF's shell starting it with "initrd=" files on its line: the load
  options are the whole line, the image's path first;
- the boot manager starting it as the boot file: no load options, no RAM
  disk, so PCR 9 stays as the firmware left it, zero.

Run: test_uefi_pcr_prediction.py --image zelno.img --make_image make_image
     [--qemu PATH] [TestCase.test_name]
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import tpm_readback  # noqa: E402
from harness import paths  # noqa: E402

TIMEOUT = 120
CMDLINE = "console=ttyS0,115200 pcr-prediction=1"
# With -initrd, OVMF adds this to the -append text it passes as load options.
OVMF_INITRD_OPTION = " initrd=initrd"


def setUpModule():
    global work
    work = tempfile.mkdtemp(prefix="boot-uefi-pcr-")


def tearDownModule():
    shutil.rmtree(work, ignore_errors=True)


def predict(load_options, initrds=()):
    """{bank: hex} from make_image measure."""
    command = [paths["make_image"], "measure", "--load-options", load_options]
    for path in initrds:
        command += ["--initrd", path]
    lines = subprocess.run(command, check=True, capture_output=True, text=True).stdout.split()
    values = dict(line.split("=", 1) for line in lines)
    return {key[len("pcr9."):]: value for key, value in values.items()}


class PcrPrediction(harness.BootAssertions, unittest.TestCase):

    def write(self, name, size, seed):
        path = os.path.join(work, name)
        with open(path, "wb") as f:
            f.write(bytes((i * 89 + seed * 13 + (i >> 11)) & 0xFF for i in range(size)))
        return path

    def boot_and_read(self, **boot_args):
        tpm = harness.software_tpm()
        with tpm as tpm_args:
            result = harness.boot(extra_args=tpm_args, timeout=TIMEOUT, **boot_args)
            self.assert_kernel_passed(result)
            return result, tpm_readback.read_pcrs(tpm, 9)

    def check(self, result, measured, predicted):
        self.assertIn("sha256", measured, result.describe())
        for bank, value in measured.items():
            self.assertEqual(value, predicted[bank], f"PCR 9, bank {bank}\n" + result.describe())

    def test_kernel_route_with_an_initial_ram_disk(self):
        initrd = self.write("kernel.initrd", 200003, 1)
        result, measured = self.boot_and_read(loader=None, route=harness.OVMF_X64_KERNEL, image=paths["image"],
                                              cmdline=CMDLINE, initrd=initrd)
        self.check(result, measured, predict(CMDLINE + OVMF_INITRD_OPTION, [initrd]))

    def test_shell_route_with_initrd_files(self):
        first, second = self.write("first.img", 50001, 2), self.write("second.img", 3001, 3)
        line = rf"\{harness.EFI_SHELL_IMAGE_NAME} {CMDLINE} initrd=\first.img initrd=\second.img"
        result, measured = self.boot_and_read(loader=None, route=harness.OVMF_X64_SHELL, image=paths["image"],
                                              files={"first.img": first, "second.img": second},
                                              startup=[line, "reset -s"])
        self.check(result, measured, predict(line, [first, second]))

    def test_boot_file_without_load_options_leaves_pcr_9_zero(self):
        result, measured = self.boot_and_read(loader=paths["image"], route=harness.OVMF_X64, image=None,
                                              cmdline=None)
        predicted = predict("")
        self.check(result, measured, predicted)
        self.assertEqual(set(predicted["sha256"]), {"0"}, predicted)


if __name__ == "__main__":
    harness.main(["image", "make_image"])
