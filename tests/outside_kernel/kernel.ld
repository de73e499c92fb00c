/* The README's layout for a kernel: linked for physical 0x1000000 and
   virtual 0xffffffff81000000, one LOAD segment for code and read-only data
   and one for data, each on a 2 MiB boundary; e_entry is the entry's
   physical address. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(entry_physical)

PHDRS
{
  text PT_LOAD FLAGS(5);
  data PT_LOAD FLAGS(6);
}

SECTIONS
{
  . = 0xffffffff81000000;
  .text : AT(ADDR(.text) - 0xffffffff80000000) { *(.text) } :text
  .init.text : AT(ADDR(.init.text) - 0xffffffff80000000) { *(.init.text) } :text
  .rodata : AT(ADDR(.rodata) - 0xffffffff80000000) { *(.rodata) } :text
  . = ALIGN(0x200000);
  .data : AT(ADDR(.data) - 0xffffffff80000000) { *(.data) } :data
  .bss (NOLOAD) : AT(ADDR(.bss) - 0xffffffff80000000) { *(.bss) } :data
  /DISCARD/ : { *(.note.gnu.property) *(.note.GNU-stack) *(.comment) }
}

entry_physical = entry - 0xffffffff80000000;
