/* Layout of the protected-mode image. It is linked at address 0, so every
   address below is also the offset from the image's first byte. The code is
   position-independent: it finds every area by its distance from its own
   run-time position, and the image is never relocated at run time.

   Stored in the file: the two entries, the packed kernel, the code, the
   read-only data, the SBAT page and the initialised data. Not stored: the
   zero-initialised area image_bss (the boot stack first, the mixed-mode page
   tables last) and the page-table area, which ends at image_span. */

OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(head32_entry)

PHDRS
{
	code PT_LOAD FLAGS(5);	/* entries, payload, code, read-only data, SBAT */
	data PT_LOAD FLAGS(6);	/* initialised data, image_bss, page tables */
}

SECTIONS
{
	. = 0;

	/* The 32-bit entry owns the first 0x200 bytes; the 64-bit entry starts
	   right after them. */
	.head32 0 : {
		KEEP(*(.head32))
		. = 0x200;
	} :code

	.head64 : {
		KEEP(*(.head64))
	} :code

	/* The zstd frame and its size trailer, directly behind the 64-bit
	   entry's code: loader_header.payload_start is its offset. */
	.payload : {
		KEEP(*(.payload))
	} :code

	/* Code, beginning with the continuation of the moved image. */
	.text : ALIGN(64) {
		KEEP(*(.text.head64_after_copy))
		*(.text .text.*)
	} :code

	.rodata : ALIGN(8) {
		*(.rodata .rodata.*)
	} :code

	/* One page for the SBAT record (which make_image pack puts into
	   payload.S), zero-filled behind it; the byte statement keeps a NUL
	   behind the record and makes the page part of the stored image. A
	   record longer than the page fails the link. */
	.sbat : ALIGN(0x1000) {
		KEEP(*(.sbat))
		BYTE(0)
		. = 0x1000;
	} :code

	/* Globals written before image_bss is cleared in the moved copy, or with
	   a non-zero initial value. The stored image ends here, padded to 512
	   bytes. */
	.data : ALIGN(0x1000) {
		*(.data.boot)
		*(.data .data.*)
		. = ALIGN(0x200);
	} :data
	image_stored_end = .;

	/* image_bss: the 16 KiB boot stack, the words directly above its top,
	   everything else that starts zeroed, and the mixed-mode page tables
	   ending the area. Names in .bss.m* other than the mixed-mode tables
	   are refused (orphans), so that nothing lands behind the tables. */
	.bss (NOLOAD) : ALIGN(0x1000) {
		image_bss = .;
		KEEP(*(.bss.head_stack))
		. = 0x4000;
		head_stack_top = .;
		*(.bss.head_words)
		*(.bss .bss.[!m]*)
		*(COMMON)
	} :data

	.bss.mixed_mode_tables (NOLOAD) : ALIGN(0x1000) {
		mixed_mode_page_tables = .;
		KEEP(*(.bss.mixed_mode_tables))
		. = 0x6000;
	} :data
	image_bss_end = .;

	/* 32 page-table pages (the entry code's first tables, then the identity
	   map's pool) and the spare top-level page. */
	.page_tables (NOLOAD) : ALIGN(0x1000) {
		head_page_tables = .;
		. = 0x21000;
	} :data
	image_span = .;

	/* Linker-made sections that a position-independent image without a GOT
	   or PLT must leave empty. */
	.got : { *(.got) *(.igot.*) } :data
	.got.plt : { *(.got.plt) *(.igot.plt) } :data
	.plt : { *(.plt) *(.plt.*) *(.iplt) } :data
	.rela.dyn : { *(.rela.*) } :data

	.comment 0 : { *(.comment) }
	.symtab 0 : { *(.symtab) }
	.strtab 0 : { *(.strtab) }
	.shstrtab 0 : { *(.shstrtab) }
	.debug_aranges 0 : { *(.debug_aranges) }
	.debug_info 0 : { *(.debug_info) }
	.debug_abbrev 0 : { *(.debug_abbrev) }
	.debug_line 0 : { *(.debug_line) }
	.debug_frame 0 : { *(.debug_frame) }
	.debug_str 0 : { *(.debug_str) }
	.debug_line_str 0 : { *(.debug_line_str) }
	.debug_loclists 0 : { *(.debug_loclists) }
	.debug_rnglists 0 : { *(.debug_rnglists) }
	.debug_loc 0 : { *(.debug_loc) }
	.debug_ranges 0 : { *(.debug_ranges) }

	/DISCARD/ : {
		*(.note.GNU-stack) *(.note.gnu.property) *(.note.gnu.build-id)
		*(.eh_frame) *(.eh_frame_hdr) *(.interp) *(.dynamic) *(.dynsym)
		*(.dynstr) *(.hash) *(.gnu.hash)
	}
}

ASSERT(head32_entry == 0, "head32_entry must be the image's first byte")
ASSERT(head64_entry == 0x200, "head64_entry must lie 0x200 bytes into the image")
ASSERT(packed_kernel == ADDR(.head64) + SIZEOF(.head64),
       "the packed kernel must follow the 64-bit entry's code")
ASSERT(head64_after_copy == ADDR(.text), "the code must begin with head64_after_copy")
ASSERT(SIZEOF(.data) <= 0x1200, "the image's initialised data is larger than 0x1200 bytes")
ASSERT(head_stack_top == image_bss + 0x4000, "the boot stack must be 16 KiB at the start of image_bss")
ASSERT(image_bss_end == head_page_tables, "the page-table area must follow image_bss")
ASSERT(SIZEOF(.got) == 0 && SIZEOF(.got.plt) == 0 && SIZEOF(.plt) == 0,
       "the image must not need a GOT or PLT")
ASSERT(SIZEOF(.rela.dyn) == 0, "the image must not need dynamic relocations")
