#!/usr/bin/env python3
"""Host tests of the boot tool's decisions, on made-up runs: the entry
watch's reading of QEMU's translation log (only the kernel's own bytes at a
candidate address count, relocation sites aside, long instructions over
several lines), the outcome and exit status of each kind of run, and the
words for each way QEMU ends (never an internal value such as None).

Run: boot_tool_test.py --kernel OUTSIDE_KERNEL.elf --test-kernel TEST_KERNEL.elf
"""
import os
import sys
import tempfile
import unittest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "tools")
sys.path.insert(0, TOOLS)
import boot_image  # noqa: E402
import kernel_entry  # noqa: E402

kernels = {}

SLOT = 0x2e400000


def listing(address, data, split=0):
    """QEMU's capstone listing of one instruction: the bytes (the first
    `split` on the first line, the rest on lines of their own)."""
    split = split or len(data)
    lines = [f"0x{address:08x}: " + "".join(f" {b:02x}" for b in data[:split]).ljust(24) + "  insn"]
    for i in range(split, len(data), split):
        lines.append(f"0x{address + i:08x}: " + "".join(f" {b:02x}" for b in data[i:i + split]))
    return "\n".join(lines) + "\n"


def block(address, data, split=0):
    return "----------------\nIN: \n" + listing(address, data, split) + "\n"


class EntryWatchTest(unittest.TestCase):
    def setUp(self):
        self.kernel = kernels["outside"]
        self.entry = SLOT + self.kernel.entry_offset
        self.work = tempfile.TemporaryDirectory()
        self.log = os.path.join(self.work.name, "translated.log")

    def tearDown(self):
        self.work.cleanup()

    def watch(self, text, kernel=None):
        with open(self.log, "w") as f:
            f.write(text)
        watch = kernel_entry.EntryWatch(kernel or self.kernel, 1 << 30, self.log)
        watch.start(0.0)
        watch.finish()
        return watch

    def test_candidates_are_the_entry_in_every_slot_of_ram(self):
        candidates = self.kernel.candidates(1 << 30)
        self.assertEqual(candidates[0], 0x200000 + self.kernel.entry_offset)
        self.assertEqual(candidates[-1], (1 << 30) - 0x200000 + self.kernel.entry_offset)
        self.assertEqual(len(candidates), 511)
        # RAM above 4 GiB on a large machine.
        self.assertIn((1 << 32) + self.kernel.entry_offset, self.kernel.candidates(6 << 30))

    def test_kernel_bytes_at_a_candidate_are_the_entry(self):
        watch = self.watch(block(0x7f000, b"\x90\x90") + block(self.entry, self.kernel.expected))
        self.assertTrue(watch.entered)
        self.assertEqual(watch.entry_address, self.entry)

    def test_other_code_at_a_candidate_is_not_the_entry(self):
        other = bytes(b ^ 0xff for b in self.kernel.expected)
        self.assertFalse(self.watch(block(self.entry, other)).entered)
        # The first real entry after firmware code at another slot.
        watch = self.watch(block(self.entry + 0x200000, other) + block(self.entry, self.kernel.expected))
        self.assertEqual(watch.entry_address, self.entry)

    def test_kernel_bytes_elsewhere_are_not_the_entry(self):
        self.assertFalse(self.watch(block(self.entry + 0x1000, self.kernel.expected)).entered)

    def test_a_short_block_compares_what_it_holds(self):
        # A block may end after its first instruction (a branch).
        self.assertTrue(self.watch(block(self.entry, self.kernel.expected[:2])).entered)

    def test_long_instruction_over_several_lines(self):
        text = block(self.entry, self.kernel.expected, split=8)
        blocks = kernel_entry.translated_blocks(text)
        self.assertEqual(len(blocks), 1)
        start, code = blocks[0]
        self.assertEqual(bytes(code[start + i] for i in range(len(self.kernel.expected))),
                         self.kernel.expected)
        self.assertTrue(self.watch(text).entered)

    def test_relocation_sites_may_differ(self):
        kernel = kernel_entry.KernelEntry(entry_offset=0, expected=b"\x48\xb8" + bytes(8) + b"\xff\xe0",
                                          mask=[True, True] + [False] * 8 + [True, True],
                                          test_kernel=False)
        relocated = b"\x48\xb8" + (0xffffffff9e405000).to_bytes(8, "little") + b"\xff\xe0"
        self.assertTrue(self.watch(block(SLOT, relocated), kernel).entered)
        self.assertFalse(self.watch(block(SLOT, relocated[:-1] + b"\xe1"), kernel).entered)

    def test_unfinished_block_waits_while_qemu_runs(self):
        text = block(self.entry, self.kernel.expected).rstrip("\n")
        self.assertEqual(kernel_entry.translated_blocks(text, complete_only=True), [])
        self.assertEqual(len(kernel_entry.translated_blocks(text)), 1)

    def test_kernels_read_from_their_files(self):
        self.assertFalse(kernels["outside"].test_kernel)
        self.assertTrue(kernels["test"].test_kernel)
        self.assertEqual(kernels["test"].entry_offset, 0x5000)


def run(status=None, entry=None, log="", reason=None, test_kernel=False, timeout=30.0, refusal=None):
    kernel = kernel_entry.KernelEntry(entry_offset=0, expected=b"\x90", mask=[True],
                                      test_kernel=test_kernel)
    return boot_image.Run(route="uefi", command=[], status=status, timeout=timeout, seconds=4.25,
                          log=log, shutdown_reason=reason, kernel=kernel, entry_address=entry,
                          entry_seconds=None if entry is None else 3.5, refusal=refusal)


class OutcomeTest(unittest.TestCase):
    def test_outcomes_and_exit_statuses(self):
        loader_facts = "loader-facts-begin\nmode=head64\nloader-facts-end\n"
        cases = [
            # (run, outcome, exit status)
            (run(entry=0x2e405000), "the kernel was entered (at 0x2e405000 after 3.5 s)", 0),
            (run(status=33, entry=0x2e405000), "the kernel was entered (at 0x2e405000 after 3.5 s)", 0),
            (run(status=99, entry=0x1000000, log="kernel-facts-begin\nx=1\nkernel-facts-end\nresult=ok\n",
                 test_kernel=True), "the test kernel's checks passed", 0),
            (run(status=35, entry=0x1000000, log="result=fail relocation\n", test_kernel=True),
             "the kernel was entered (at 0x1000000 after 3.5 s), but the test kernel's checks failed: "
             "result=fail relocation", 3),
            (run(entry=0x1000000, test_kernel=True),
             "the kernel was entered (at 0x1000000 after 3.5 s), but the test kernel's checks failed: "
             "it reported no result", 3),
            (run(status=0, log="BdsDxe: loading Boot0001\r\nEFI stub: ERROR: Failed to allocate\r\n"
                               "BdsDxe: failed to start Boot0001\r\n"),
             'the image stopped before the kernel; its last message: "EFI stub: ERROR: Failed to allocate"', 1),
            (run(log=loader_facts + "\n\nOut of memory while allocating\n\n -- System halted"),
             'the image stopped before the kernel; its last message: '
             '"Out of memory while allocating -- System halted"', 1),
            (run(log=loader_facts), "the image stopped before the kernel; "
                                    "it printed no message of its own on COM1", 1),
            (run(status=67, log=loader_facts + "loader-error: no image module\n"),
             'the image stopped before the kernel; its last message: "loader-error: no image module"', 1),
            # uefi-secure: the firmware's refusal, its own status.
            (run(status=0, reason="host-qmp-quit", refusal="BdsDxe: failed to load Boot0001: Access Denied",
                 log="BdsDxe: failed to load Boot0001: Access Denied\r\n"),
             "the firmware refused the image (BdsDxe: failed to load Boot0001: Access Denied)", 5),
        ]
        for r, outcome, status in cases:
            with self.subTest(outcome=outcome):
                self.assertEqual(boot_image.classify(r), (outcome, status))

    def test_qemu_end_in_words(self):
        cases = [
            (run(), "QEMU was still running at the 30 s timeout; the tool stopped it"),
            (run(status=33), "QEMU exited with status 33 after 4.2 s: the guest wrote 0x10 to the "
                             "debug-exit port 0xf4"),
            (run(status=99), "QEMU exited with status 99 after 4.2 s: the guest wrote 0x31 to the "
                             "debug-exit port 0xf4 (the test kernel's value for its checks passed)"),
            (run(status=0, reason="guest-reset"), "QEMU exited with status 0 after 4.2 s: the guest reset "
             "the machine (a triple fault or a reset request; -no-reboot ends QEMU instead)"),
            (run(status=0, reason="guest-shutdown"),
             "QEMU exited with status 0 after 4.2 s: the guest powered the machine off"),
            (run(status=0), "QEMU exited with status 0 after 4.2 s: QEMU ended normally"),
            (run(status=-9), "QEMU was ended by signal 9 after 4.2 s"),
            (run(status=1), "QEMU exited with status 1 after 4.2 s: the guest wrote 0x0 to the "
                            "debug-exit port 0xf4, or QEMU reported an error (see its output above)"),
            (run(status=2), "QEMU exited with status 2 after 4.2 s: QEMU reported an error "
                            "(see its output above)"),
            (run(status=0, reason="host-qmp-quit", refusal="Access Denied"),
             "the tool stopped QEMU after 4.2 s, at the firmware's refusal"),
        ]
        for r, text in cases:
            with self.subTest(text=text):
                self.assertEqual(boot_image.describe_qemu_end(r), text)
                self.assertNotIn("None", text)


if __name__ == "__main__":
    argv = sys.argv[1:]
    for name, option in (("outside", "--kernel"), ("test", "--test-kernel")):
        at = argv.index(option)
        kernels[name] = kernel_entry.KernelEntry.from_elf(kernel_entry.elf_tools.read(argv[at + 1]))
        del argv[at:at + 2]
    unittest.main(argv=[sys.argv[0]] + argv, verbosity=2)
