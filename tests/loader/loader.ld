/* The test loader: one ELF32 file that QEMU's Multiboot support loads at its
   physical link address. It sits at 128 MiB, clear of every place it loads
   an image or kernel to; QEMU puts the modules right behind it. */

OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(loader_start)

LOADER_BASE = 0x8000000;

PHDRS
{
  text PT_LOAD FLAGS(5);
  data PT_LOAD FLAGS(6);
}

SECTIONS
{
  . = LOADER_BASE;
  __loader_start = .;

  /* The Multiboot header must lie in the first 8 KiB of the file. */
  .text : {
    KEEP(*(.multiboot))
    *(.text.start)
    *(.text .text.*)
  } :text

  .rodata : { *(.rodata .rodata.*) } :text

  . = ALIGN(4096);
  .data : { *(.data .data.*) } :data

  .bss (NOLOAD) : {
    __bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(16);
    __bss_end = .;
  } :data

  . = ALIGN(4096);
  __loader_end = .;

  /DISCARD/ : {
    *(.comment) *(.eh_frame) *(.eh_frame_hdr) *(.note.GNU-stack)
    *(.note.gnu.property) *(.note.gnu.build-id)
  }
}
