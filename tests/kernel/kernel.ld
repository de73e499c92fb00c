/* The test kernel's layout: linked for physical 0x1000000 and virtual
   0xffffffff81000000 (virtual = physical + 0xffffffff80000000), in two
   loadable segments that each start on a 2 MiB boundary:
     text: main code, initialisation code (with the entry point), read-only
           data, the note;
     data: initialised data, then the zero-initialised area (page tables,
           stack, IDT), which the kernel clears itself.
   e_entry is the entry point's physical link address.

   Every symbol the code refers to is defined inside an output section, so
   each relocation kept by --emit-relocs is against a relocatable symbol;
   the two absolute symbols below are never referenced by the code. */

OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)

KERNEL_LINK_ADDRESS = 0x1000000;
KERNEL_VIRTUAL_MAP_BASE = 0xffffffff80000000;

ENTRY(kernel_entry_phys)

PHDRS
{
  text PT_LOAD FLAGS(5);   /* R X */
  data PT_LOAD FLAGS(6);   /* R W */
  note PT_NOTE FLAGS(4);
}

SECTIONS
{
  . = KERNEL_VIRTUAL_MAP_BASE + KERNEL_LINK_ADDRESS;

  .text : AT(ADDR(.text) - KERNEL_VIRTUAL_MAP_BASE) {
    _text = .;
    *(.text .text.*)
    . = ALIGN(4096);
    _etext = .;
  } :text

  .init.text : AT(ADDR(.init.text) - KERNEL_VIRTUAL_MAP_BASE) {
    _sinittext = .;
    *(.init.text)
    . = ALIGN(4096);
    _einittext = .;
  } :text

  /* Sealed: the build stores the FNV-1a of these bytes in kernel_seal. No
     relocation site may lie here. */
  .rodata : AT(ADDR(.rodata) - KERNEL_VIRTUAL_MAP_BASE) {
    __rodata_start = .;
    *(.rodata.blob)
    *(.rodata .rodata.*)
    __rodata_end = .;
  } :text

  .notes : AT(ADDR(.notes) - KERNEL_VIRTUAL_MAP_BASE) {
    *(.note.kernel)
  } :text :note

  . = ALIGN(0x200000);

  .data : AT(ADDR(.data) - KERNEL_VIRTUAL_MAP_BASE) {
    _sdata = .;
    *(.data.entry)
    *(.data.page_tables)
    *(.data.stack)
    *(.data .data.*)
    _edata = .;
  } :data

  .bss (NOLOAD) : AT(ADDR(.bss) - KERNEL_VIRTUAL_MAP_BASE) {
    . = ALIGN(4096);
    __bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    *(.tail_zero)
    . = ALIGN(4096);
    __bss_end = .;
    _end = .;
  } :data

  /DISCARD/ : {
    *(.comment) *(.eh_frame) *(.eh_frame_hdr) *(.note.GNU-stack)
    *(.note.gnu.property) *(.note.gnu.build-id)
  }
}

kernel_entry_phys = kernel_entry - KERNEL_VIRTUAL_MAP_BASE;
