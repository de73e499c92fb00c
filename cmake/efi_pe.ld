/* Our EFI applications (the test loaders, the key-enrolment tool) as PE
   applications: code, read-only data, data and zero-initialised data, each
   in a section of its own, and the base relocations that ld builds for
   every absolute address. */
SECTIONS
{
  . = SIZEOF_HEADERS;
  . = ALIGN(__section_alignment__);
  .text __image_base__ + __section_alignment__ : { *(.text .text.*) }
  .rdata BLOCK(__section_alignment__) : { *(.rodata .rodata.* .rdata) }
  .data BLOCK(__section_alignment__) : { *(.data .data.*) }
  .bss BLOCK(__section_alignment__) : { *(.bss .bss.* COMMON) }
  .reloc BLOCK(__section_alignment__) : { *(.reloc) }
  /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) *(.debug*) }
}
