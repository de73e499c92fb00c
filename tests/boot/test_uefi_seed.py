"""Boot tests: the boot seed on x64 OVMF. The front end gathers seed bytes
from the firmware's random number protocol (which OVMF offers when the
machine has a virtio RNG device) and from the "RandomSeed" variable, which
it consumes, and leaves them to the kernel as the rng_seed_table
configuration table; the test kernel reports the table's length and bytes.

Roads: x64 OVMF (-bios OVMF.fd) starting the image with -kernel, with and
without a virtio RNG device; the x64 pflash pair whose shell sets the
variable (setvar) before it starts the image, on a variable store kept
across two boots so that the second shows the variable gone; our EFI test
loaders (x64 and ia32 OVMF) leaving a seed table of their own for the front
end to merge.

Run: test_uefi_seed.py --image zelno.img --loader_x64 efi_loader_x64.efi
     --loader_ia32 efi_loader_ia32.efi [--qemu PATH] [TestCase.test_name]
"""

import os
import re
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
# What our EFI test loaders print once they installed seed.bin as a seed
# table: "<size> bytes at <address>" follows.
LOADER_SEED_LINE = "efi-loader: installed a seed table of "


def setUpModule():
    global work
    work = tempfile.mkdtemp(prefix="boot-uefi-seed-")


def tearDownModule():
    shutil.rmtree(work, ignore_errors=True)


def boot_many(boot, arguments):
    return harness.boot_many(boot, arguments, workers=3)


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

    def seed(self, result, prefix="rng_seed"):
        """The seed bytes the kernel found in rng_seed_table, None when there
        was no table. Checks the report is whole: the length, the hash and
        the bytes agree. prefix "rng_seed_earlier": the table a test loader
        left, where it left it."""
        self.assert_kernel_passed(result)
        where = result.facts.get(prefix)
        if where is None:
            self.fail(f"no {prefix} fact\n" + result.describe())
        if where == "absent":
            return None
        if where in ("unreachable", "oversized"):
            self.fail(f"{prefix}={where}\n" + result.describe())
        length = result.number(f"{prefix}_length")
        data = bytes.fromhex(result.facts.get(f"{prefix}_hex", ""))
        self.assertEqual(len(data), length, result.describe())
        self.assertEqual(result.number(f"{prefix}_fnv64"), harness.fnv1a64(data), result.describe())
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
            # A volatile variable serves as well.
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


class SeedFromAnEarlierStage(SeedAssertions, unittest.TestCase):
    """Our EFI test loaders install a seed table of their own (from
    seed.bin) before they enter the image through its hand-over entry, as
    an earlier boot stage would: the front end merges it behind the fresh
    bytes when it is at most 512 bytes long, and leaves it installed when
    there are no fresh bytes."""

    def boot(self, previous, *, rng=True, route=harness.OVMF_X64, loader="loader_x64"):
        result = harness.boot(paths[loader], route=route, image=paths["image"], cmdline=CMDLINE,
                              timeout=TIMEOUT, files={"seed.bin": previous},
                              extra_args=RNG_DEVICE if rng else ())
        line = next((line for line in result.lines if line.startswith(LOADER_SEED_LINE)), None)
        if line is None:
            self.fail("the loader installed no seed table\n" + result.describe())
        size, address = re.fullmatch(r"(0x[0-9a-f]+) bytes at (0x[0-9a-f]+)", line[len(LOADER_SEED_LINE):]).groups()
        self.assertEqual(harness.parse_number(size), len(previous), result.describe())
        return result, harness.parse_number(address)

    def earlier(self, result, loader_table):
        """The loader's table, intact where the loader put it: its bytes."""
        self.assertEqual(result.number("rng_seed_earlier"), loader_table, result.describe())
        return self.seed(result, "rng_seed_earlier")

    def check_merged(self, result, loader_table, previous):
        seed = self.seed(result)
        self.assertIsNotNone(seed, result.describe())
        self.assertEqual(len(seed), PROTOCOL_BYTES + len(previous), result.describe())
        self.assert_random_looking(result, seed[:PROTOCOL_BYTES])
        self.assertEqual(seed[PROTOCOL_BYTES:], previous, result.describe())
        # A new table took the old one's place, and the old one went back to
        # the firmware: it no longer holds the seed where the loader put it.
        # (OVMF fills the pool memory it gets back with 0xaf, the length
        # field included, so the wiping before the free shows only in the
        # host tests.)
        self.assertNotEqual(result.number("rng_seed"), loader_table, result.describe())
        where = result.facts.get("rng_seed_earlier")
        if where not in ("oversized", "unreachable"):
            self.assertEqual(harness.parse_number(where), loader_table, result.describe())
            self.assertNotEqual(bytes.fromhex(result.facts.get("rng_seed_earlier_hex", "")), previous,
                                result.describe())

    def test_a_table_up_to_512_bytes_is_merged(self):
        merged, longer, alone = boot_many(lambda a: self.boot(*a[:1], rng=a[1]), [
            (variable_bytes(512, 0x30), True), (variable_bytes(513, 0x50), True), (variable_bytes(100, 0x70), False)])
        self.check_merged(*merged, variable_bytes(512, 0x30))
        # One byte longer: taken for damaged and left out, neither wiped
        # nor freed.
        result, loader_table = longer
        seed = self.seed(result)
        self.assertEqual(len(seed or b""), PROTOCOL_BYTES, result.describe())
        self.assertNotEqual(result.number("rng_seed"), loader_table, result.describe())
        self.assertEqual(self.earlier(result, loader_table), variable_bytes(513, 0x50), result.describe())
        # No fresh bytes: the loader's table reaches the kernel as it was.
        result, loader_table = alone
        self.assertEqual(self.seed(result), variable_bytes(100, 0x70), result.describe())
        self.assertEqual(result.number("rng_seed"), loader_table, result.describe())
        self.assertEqual(self.earlier(result, loader_table), variable_bytes(100, 0x70), result.describe())

    def test_merged_on_32_bit_firmware(self):
        # The same through the 32-bit firmware's calls and table layout.
        previous = variable_bytes(100, 0x70)
        self.check_merged(*self.boot(previous, route=harness.OVMF_IA32, loader="loader_ia32"), previous)

    def test_the_three_parts_stand_in_order(self):
        # The shell sets the variable and starts our x64 loader, which
        # installs its table and enters the image: the protocol's bytes, the
        # variable's, then the loader's.
        variable = variable_bytes(24, 0xa0)
        previous = variable_bytes(40, 0x20)
        store = os.path.join(work, "three-parts.fd")
        shutil.copyfile(harness.OVMF_X64_SHELL_VARS, store)
        result = harness.boot(None, route=harness.OVMF_X64_SHELL, image=None, timeout=TIMEOUT,
                              variables=store, extra_args=RNG_DEVICE,
                              files={"loader.efi": paths["loader_x64"], harness.EFI_IMAGE_NAME: paths["image"],
                                     harness.EFI_CMDLINE_NAME: (CMDLINE + "\n").encode(),
                                     "seed.bin": previous},
                              startup=[setvar_line(variable), "\\loader.efi"])
        seed = self.seed(result)
        self.assertIsNotNone(seed, result.describe())
        self.assertEqual(len(seed), PROTOCOL_BYTES + len(variable) + len(previous), result.describe())
        self.assert_random_looking(result, seed[:PROTOCOL_BYTES])
        self.assertEqual(seed[PROTOCOL_BYTES:], variable + previous, result.describe())


if __name__ == "__main__":
    harness.main(["image", "loader_x64", "loader_ia32"])
