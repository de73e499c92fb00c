// Fixed numbers of the EFI test loaders that the boot harness relies on:
// the files they read from their own volume and the values they write to
// QEMU's isa-debug-exit port (QEMU then ends with (value << 1) | 1).
#pragma once

// The image to boot and, when present, the command line for it (the file's
// bytes up to the first line end), both in the root of the loader's volume.
#define EFI_LOADER_IMAGE_PATH u"\\zelno.img"
#define EFI_LOADER_CMDLINE_PATH u"\\cmdline.txt"
// When present, a seed the loader leaves for the image as an earlier stage
// would: the file's bytes become the seed of a seed table it installs.
#define EFI_LOADER_SEED_PATH u"\\seed.bin"
// When present, values a hostile loader hands over instead of sound ones,
// as words "name=0x..." (see README.md).
#define EFI_LOADER_HOSTILE_PATH u"\\hostile.txt"
// The loader also installs the same table's address under this GUID of its
// own, so that the kernel can look at the table after the image merged and
// freed it.
#define EFI_LOADER_SEED_WITNESS_GUID "c317b377-a86b-4cb9-8864-225e51362708"

// The page the loaders ask the firmware for first to hold the time-stamp
// counter they store just before their jump (any free page when it is
// taken; they report where it went as tsc_stamp_addr). The test kernel
// reads it there, so that a benchmark sees both ends of the hand-over.
#define EFI_LOADER_TSC_STAMP_ADDRESS 0x80000

// Exit values (port value; QEMU's status in parentheses).
#define EFI_LOADER_EXIT_NO_HANDOVER 0x25     // (75) the image has no hand-over entry
#define EFI_LOADER_EXIT_ERROR 0x29           // (83) "efi-loader-error: ..." printed first
#define EFI_LOADER_EXIT_ENTRY_RETURNED 0x2d  // (91) the started entry returned a status
#define EFI_LOADER_EXIT_PORT 0xf4
