"""Boot tests: measured boot under x64 OVMF with swtpm as a TPM 2.0 (tpm-tis).
The front end measures the image's load options and its initial RAM disk
into PCR 9 as tagged events and leaves a copy of the firmware's event log
as a configuration table; the test kernel walks that copy and reports the
events of PCR 9, whose SHA-256 digests the harness compares with SHA-256 of
the very bytes that were measured.

Roads: OVMF starting the image with -kernel, -append and -initrd (the RAM
disk through the firmware's LoadFile2 media device path); OVMF's shell
starting it from a FAT drive with "initrd=" files on its line; ia32 OVMF
(mixed mode, the protocols' 32-bit members) with our .compat loader
starting it, an "initrd=" file in its load options; the boot manager
starting it as the boot file without load options; and the first road
again without a TPM, where nothing is measured and no copy is left.

The kernel's lines read here:
  event_log=<address>|absent|unreachable   the copy's configuration table
  event_log_bytes, event_log_final_events_logged, event_log_format=<hex>
  event_log_final_table_events=<hex>|absent|unreachable   the firmware's final-events table now
  event_log_tail=<hex>                     the three bytes after the log
  event_log_algorithms=<id>:<size>,...     from the log's "Spec ID Event03" header
  event_log_events=<hex>                   events walked after the header
  event_log_walk=ok|<why it stopped>
  event_log_pcr9_count=<hex>
  event_log_pcr9.<i>=<type>,<sha256 hex>|none,<data bytes>,tag=<id>:<data hex>|fnv=<hex>

Run: test_uefi_measurement.py --image zelno.img [--loader_compat32 efi_loader_compat32.efi]
     [--qemu PATH] [TestCase.test_name]
"""

import hashlib
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import paths  # noqa: E402

TIMEOUT = 120
# efi=debug lets the front end's informational lines through, among them
# the one a successful RAM-disk measurement prints.
CMDLINE = "console=ttyS0,115200 measured-boot-test=1 efi=debug"
MEASURED_INITRD_LINE = "EFI stub: Measured initrd data into PCR 9"
MEASURE_WARNING = "Failed to measure data for event"

# The tagged events: event type EV_EVENT_TAG, the tag id and the
# description with its terminating 0, as the event data holds them.
EV_EVENT_TAG = 6
INITRD_TAG = 0x8F3B22EC
INITRD_TEXT = b"Zelno initrd\0"
LOAD_OPTIONS_TAG = 0x8F3B22ED
LOAD_OPTIONS_TEXT = b"LOADED_IMAGE::LoadOptions\0"
LOG_FORMAT_CRYPTO_AGILE = 2
SHA256 = (0x000B, 32)
# The firmware's final-events table (present whenever it offers TCG2).
TCG2_FINAL_EVENTS_TABLE = "1e2ed096-30e2-4254-bd89-863bbef82325"

# With -initrd, OVMF adds " initrd=initrd" to the -append text it gives
# the image as load options.
OVMF_INITRD_OPTION = " initrd=initrd"


def firmware_load_options(text):
    """The load options as OVMF hands them over: UTF-16LE with the
    terminating 0, all of it counted in LoadOptionsSize."""
    return text.encode("utf-16-le") + b"\0\0"


def event_data(size, seed):
    """size bytes of a pattern that differs with seed."""
    return bytes((i * 131 + seed * 17 + (i >> 9)) & 0xFF for i in range(size))


def measured_events(result):
    """The events of PCR 9 the kernel reported, as dicts: type, sha256 (hex
    or None), data_bytes, tag and tagged (bytes) for a tagged event."""
    facts = result.facts
    events = []
    for i in range(harness.parse_number(facts.get("event_log_pcr9_count", "0"))):
        kind, digest, data_bytes, data = facts[f"event_log_pcr9.{i}"].split(",")
        event = {"type": harness.parse_number(kind), "sha256": None if digest == "none" else digest,
                 "data_bytes": harness.parse_number(data_bytes), "tag": None, "tagged": None}
        if data.startswith("tag="):
            tag, _, tagged = data[len("tag="):].partition(":")
            event["tag"] = harness.parse_number(tag)
            event["tagged"] = bytes.fromhex(tagged)
        events.append(event)
    return events


def setUpModule():
    global work
    work = tempfile.mkdtemp(prefix="boot-uefi-measurement-")


def tearDownModule():
    shutil.rmtree(work, ignore_errors=True)


class Measurement(harness.BootAssertions, unittest.TestCase):

    def write(self, name, data):
        path = os.path.join(work, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def check_event_log_copy(self, result):
        """The copy's header and a clean walk of the crypto-agile log."""
        facts = result.facts
        self.assertNotIn(facts.get("event_log"), (None, "absent", "unreachable"), result.describe())
        self.assertEqual(result.number("event_log_format"), LOG_FORMAT_CRYPTO_AGILE, result.describe())
        self.assertGreater(result.number("event_log_bytes"), 0, result.describe())
        self.assertEqual(result.number("event_log_tail"), 0, result.describe())
        # Nobody asked the firmware for its log before the front end's copy,
        # so its final-events table held nothing yet.
        self.assertEqual(result.number("event_log_final_events_logged"), 0, result.describe())
        # Leaving the boot services is measured after the copy: those
        # events are only in the firmware's final-events table.
        self.assertGreater(result.number("event_log_final_table_events"), 0, result.describe())
        self.assertEqual(facts["event_log_walk"], "ok", result.describe())
        algorithms = [tuple(harness.parse_number(v) for v in pair.split(":"))
                      for pair in facts["event_log_algorithms"].split(",")]
        self.assertIn(SHA256, algorithms, result.describe())
        self.assertGreater(result.number("event_log_events"), 2, result.describe())

    def check_measured(self, result, load_options, initrd):
        """PCR 9 holds exactly our two tagged events, the load options first
        (they are measured before the RAM disk is loaded), each with the
        SHA-256 of the bytes measured."""
        self.assert_kernel_passed(result)
        self.check_event_log_copy(result)
        self.assertTrue(result.has_line(MEASURED_INITRD_LINE), result.describe())
        self.assertFalse(result.has_line(MEASURE_WARNING), result.describe())
        events = measured_events(result)
        expected = [
            {"type": EV_EVENT_TAG, "sha256": hashlib.sha256(load_options).hexdigest(),
             "data_bytes": 8 + len(LOAD_OPTIONS_TEXT), "tag": LOAD_OPTIONS_TAG, "tagged": LOAD_OPTIONS_TEXT},
            {"type": EV_EVENT_TAG, "sha256": hashlib.sha256(initrd).hexdigest(),
             "data_bytes": 8 + len(INITRD_TEXT), "tag": INITRD_TAG, "tagged": INITRD_TEXT},
        ]
        self.assertEqual(events, expected, result.describe())

    def check_cmdline(self, result, text):
        """The command line the front end made of the load options is their
        text: the measured bytes are the ones the kernel was given."""
        self.assertEqual(bytes.fromhex(result.facts["cmdline_hex"]), text.encode(), result.describe())

    def test_load_options_and_loadfile2_initrd_measured_into_pcr_9(self):
        # An odd size, so that no rounding hides in the digest.
        initrd = event_data(300001, 1)
        path = self.write("kernel-route.initrd", initrd)
        with harness.software_tpm() as tpm:
            result = harness.boot(None, route=harness.OVMF_X64_KERNEL, image=paths["image"], cmdline=CMDLINE,
                                  initrd=path, extra_args=tpm, timeout=TIMEOUT)
        self.assertTrue(result.has_line("EFI stub: Loaded initrd from ZELNO_EFI_INITRD_MEDIA_GUID device path"),
                        result.describe())
        options = CMDLINE + OVMF_INITRD_OPTION
        self.check_measured(result, firmware_load_options(options), initrd)
        self.check_cmdline(result, options)
        self.assertEqual(harness.parse_number(result.facts["initrd_fnv64"]), harness.fnv1a64(initrd),
                         result.describe())

    def test_shell_load_options_and_initrd_files_measured_into_pcr_9(self):
        # Two "initrd=" files, joined in order into one RAM disk, which is
        # measured once.
        first, second = event_data(70001, 2), event_data(4097, 3)
        line = rf"\{harness.EFI_SHELL_IMAGE_NAME} {CMDLINE} initrd=\first.img initrd=\second.img"
        with harness.software_tpm() as tpm:
            result = harness.boot(None, route=harness.OVMF_X64_SHELL, image=paths["image"],
                                  files={"first.img": first, "second.img": second},
                                  startup=[line, "reset -s"], extra_args=tpm, timeout=TIMEOUT)
        self.assertTrue(result.has_line("EFI stub: Loaded initrd from command line option"), result.describe())
        # The shell passes its whole line, the image's path first, as the
        # load options.
        self.check_measured(result, firmware_load_options(line), first + second)
        self.check_cmdline(result, line)

    def test_mixed_mode_load_options_and_initrd_file_measured_into_pcr_9(self):
        if "loader_compat32" not in paths:
            self.skipTest("no ia32 EFI test loader in this build")
        initrd = event_data(10243, 5)
        options = CMDLINE + r" initrd=\mixed.img"
        with harness.software_tpm() as tpm:
            result = harness.boot(paths["loader_compat32"], route=harness.OVMF_IA32, image=paths["image"],
                                  cmdline=options, files={"mixed.img": initrd}, extra_args=tpm,
                                  timeout=TIMEOUT)
        self.assertTrue(result.has_line("efi-loader: entering compat_pe_entry_32 at"), result.describe())
        self.assertTrue(result.has_line("EFI stub: Loaded initrd from command line option"), result.describe())
        # Our loader hands over its command line as UTF-16 with the 0, as
        # the firmware does.
        self.check_measured(result, firmware_load_options(options), initrd)
        self.check_cmdline(result, options)

    def test_boot_option_without_load_options_or_initrd_measures_nothing(self):
        # The firmware's boot manager starts the image as the removable
        # medium's boot file with no load options: nothing to measure, the
        # log is copied all the same.
        with harness.software_tpm() as tpm:
            result = harness.boot(paths["image"], route=harness.OVMF_X64, image=None, cmdline=None,
                                  extra_args=tpm, timeout=TIMEOUT)
        self.assert_kernel_passed(result)
        self.assertEqual(result.facts["cmdline_bytes"], "0", result.describe())
        self.check_event_log_copy(result)
        self.assertEqual(measured_events(result), [], result.describe())
        self.assertFalse(result.has_line(MEASURE_WARNING), result.describe())

    def test_without_a_tpm_nothing_is_measured_and_the_boot_goes_on(self):
        initrd = event_data(5000, 4)
        path = self.write("no-tpm.initrd", initrd)
        result = harness.boot(None, route=harness.OVMF_X64_KERNEL, image=paths["image"], cmdline=CMDLINE,
                              initrd=path, timeout=TIMEOUT)
        self.assert_kernel_passed(result)
        # The firmware offers no TCG2 protocol: no final-events table.
        tables = [v.split(",")[0] for k, v in result.facts.items() if k.startswith("uefi_config.")]
        self.assertTrue(tables, result.describe())
        self.assertNotIn(TCG2_FINAL_EVENTS_TABLE, tables, result.describe())
        # Silently unmeasured, no copy left, the RAM disk loaded all the same.
        self.assertEqual(result.facts["event_log"], "absent", result.describe())
        self.assertFalse(result.has_line(MEASURED_INITRD_LINE), result.describe())
        self.assertFalse(result.has_line(MEASURE_WARNING), result.describe())
        self.assertEqual(harness.parse_number(result.facts["initrd_fnv64"]), harness.fnv1a64(initrd),
                         result.describe())


if __name__ == "__main__":
    harness.main(["image"], optional=["loader_compat32"])
