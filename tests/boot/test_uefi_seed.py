"""Boot tests: the boot seed on x64 OVMF. The front end gathers seed bytes
from the firmware's random number protocol (which OVMF offers when the
machine has a virtio RNG device) and from the "RandomSeed" variable, which
it consumes, and leaves them to the kernel as the rng_seed_table
configuration table; the test kernel reports the table's length and bytes.

Roads: x64 OVMF (-bios OVMF.fd) starting the image with -kernel, with and
without a virtio RNG device; the x64 pflash pair whose shell sets the
variable (setvar) before it starts the image, on a variable store kept
across two boots so that the second shows the variable gone.

Run: test_uefi_seed.py --image zelno.img [--qemu PATH] [TestCase.test_name]
"""

import concurrent.futures
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import paths  # noqa: E402

TIMEOUT = 120
CMDLINE = "console=ttyS0,115200"
# QEMU's virtio RNG device; OVMF's driver for it offers the random number
# protocol.
RNG_DEVICE = ("-device", "virtio-rng-pci")
# The bytes the front end asks of the protocol for the seed.
PROTOCOL_BYTES = 32
# The seed variable's vendor GUID is the seed table's own.
SEED_GUID = "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"
SEED_VARIABLE = "RandomSeed"
# What the shell says when dmpstore finds no such variable.
NO_VARIABLE_LINE = f"dmpstore: No matching variables found. Guid {SEED_GUID.upper()}, Name {SEED_VARIABLE}"
# The front end's complaint when neither source gave bytes: it must not
# appear when one of them did, nor when there was nothing to gather.
OBTAIN_WARNING = "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable"


def setUpModule():
    global work
    work = tempfile.mkdtemp(prefix="boot-uefi-seed-")


def tearDownModule():
    shutil.rmtree(work, ignore_errors=True)


def boot_many(boot, arguments, workers=3):
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        return list(pool.map(boot, arguments))


def variable_bytes(count, first):
    """A recognisable variable content: count bytes counting up from first."""
    return bytes((first + i) & 0xFF for i in range(count))


def setvar_line(data, nonvolatile=True):
    """The shell line that creates the seed variable with `data`."""
    flags = "-bs -rt -nv" if nonvolatile else "-bs -rt"
    return f"setvar {SEED_VARIABLE} -guid {SEED_GUID} {flags} ={data.hex()}"


DMPSTORE_LINE = f"dmpstore {SEED_VARIABLE} -guid {SEED_GUID}"
START_LINE = f"\\{harness.EFI_SHELL_IMAGE_NAME} {CMDLINE}"


class SeedAssertions(harness.BootAssertions):

    def seed(self, result):
        """The seed bytes the kernel found in rng_seed_table, None when there
        was no table. Checks the report is whole: the length, the hash and
        the bytes agree."""
        self.assert_kernel_passed(result)
        where = result.facts.get("rng_seed")
        if where is None:
            self.fail("no rng_seed fact\n" + result.describe())
        if where == "absent":
            return None
        if where in ("unreachable", "oversized"):
            self.fail(f"rng_seed={where}\n" + result.describe())
        length = result.number("rng_seed_length")
        data = bytes.fromhex(result.facts.get("rng_seed_hex", ""))
        self.assertEqual(len(data), length, result.describe())
        self.assertEqual(result.number("rng_seed_fnv64"), harness.fnv1a64(data), result.describe())
        self.assertFalse(result.has_line(OBTAIN_WARNING), result.describe())
        return data

    def assert_random_looking(self, result, data):
        """Bytes no simple fill gives: a stuck or zeroed source shows here."""
        self.assertGreater(len(set(data)), len(data) // 4, result.describe())


class SeedFromTheProtocol(SeedAssertions, unittest.TestCase):
    """x64 OVMF starts the image itself (-kernel): the random number
    protocol is all the seed there is."""

    def boot(self, extra_args):
        return harness.boot(None, route=harness.OVMF_X64_KERNEL, image=paths["image"], cmdline=CMDLINE,
                            timeout=TIMEOUT, extra_args=extra_args)

    def test_the_rng_device_gives_a_fresh_seed_each_boot(self):
        first, second, without = boot_many(self.boot, [RNG_DEVICE, RNG_DEVICE, ()])
        seeds = []
        for result in (first, second):
            data = self.seed(result)
            self.assertIsNotNone(data, result.describe())
            self.assertEqual(len(data), PROTOCOL_BYTES, result.describe())
            self.assert_random_looking(result, data)
            seeds.append(data)
        self.assertNotEqual(seeds[0], seeds[1], first.describe() + "\n" + second.describe())
        # No device, no protocol, no variable: nothing to publish, and
        # nothing said about it.
        self.assertIsNone(self.seed(without), without.describe())
        self.assertFalse(without.has_line(OBTAIN_WARNING), without.describe())


class SeedFromTheVariable(SeedAssertions, unittest.TestCase):
    """The shell of the x64 pflash pair sets "RandomSeed" and starts the
    image; the variable store is kept for a second boot."""

    def boot(self, startup, variables, extra_args=()):
        return harness.boot(None, route=harness.OVMF_X64_SHELL, image=paths["image"], startup=startup,
                            variables=variables, timeout=TIMEOUT, extra_args=extra_args)

    def fresh_store(self, name):
        path = os.path.join(work, name)
        shutil.copyfile(harness.OVMF_X64_SHELL_VARS, path)
        return path

    def test_the_variable_is_consumed(self):
        # No RNG device: the variable is the whole seed, byte for byte.
        data = variable_bytes(64, 0x40)
        store = self.fresh_store("consumed.fd")
        first = self.boot([setvar_line(data), DMPSTORE_LINE, START_LINE], store)
        # The shell shows it stored before the image ran.
        self.assertTrue(first.has_line(f"'{SEED_GUID.upper()}:{SEED_VARIABLE}' DataSize = 0x40"),
                        first.describe())
        self.assertEqual(self.seed(first), data, first.describe())
        # The same store on the next boot: the front end deleted it, so the
        # shell finds none and the image has no seed to publish.
        second = self.boot([DMPSTORE_LINE, START_LINE], store)
        self.assertTrue(second.has_line(NO_VARIABLE_LINE), second.describe())
        self.assertIsNone(self.seed(second), second.describe())

    def test_the_variable_follows_the_protocols_bytes(self):
        nonvolatile = variable_bytes(48, 0x90)
        volatile = variable_bytes(20, 0x10)
        stores = [self.fresh_store("mixed-nv.fd"), self.fresh_store("mixed-volatile.fd")]
        results = boot_many(lambda a: self.boot(*a, extra_args=RNG_DEVICE), [
            ([setvar_line(nonvolatile), START_LINE], stores[0]),
            # A volatile variable is consumed all the same.
            ([setvar_line(volatile, nonvolatile=False), START_LINE], stores[1]),
        ])
        for result, data in zip(results, (nonvolatile, volatile)):
            seed = self.seed(result)
            self.assertIsNotNone(seed, result.describe())
            self.assertEqual(len(seed), PROTOCOL_BYTES + len(data), result.describe())
            self.assert_random_looking(result, seed[:PROTOCOL_BYTES])
            self.assertEqual(seed[PROTOCOL_BYTES:], data, result.describe())
        # The non-volatile one is gone from the store.
        again = self.boot([DMPSTORE_LINE, "reset -s"], stores[0])
        self.assertTrue(again.has_line(NO_VARIABLE_LINE), again.describe())


if __name__ == "__main__":
    harness.main(["image"])
