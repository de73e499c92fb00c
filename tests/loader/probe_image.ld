/* The probe image's protected-mode part: linked at 0 and position-
   independent, so a symbol's value is its offset from the image start.
   head32 is the first byte, head64 lies 0x200 bytes further. */

OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(probe_head32)

SECTIONS
{
  . = 0;
  .head : { KEEP(*(.head)) }
  .text : { *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  .bss (NOLOAD) : {
    . = ALIGN(4096);
    probe_bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
  }
  probe_image_end = .;

  /DISCARD/ : {
    *(.comment) *(.eh_frame) *(.eh_frame_hdr) *(.note.GNU-stack)
    *(.note.gnu.property) *(.note.gnu.build-id) *(.rela.*) *(.dynamic)
  }
}

ASSERT(probe_head32 == 0, "head32 must be the image's first byte")
ASSERT(probe_head64 == 0x200, "head64 must lie 0x200 bytes after head32")
ASSERT(probe_image_end <= 0x100000, "the probe must fit the footprint it declares")
