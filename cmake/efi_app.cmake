# EFI applications of our own (the EFI test loaders, the key-enrolment
# tool): freestanding C++ over the image's own UEFI layouts, linked by ld's
# own PE emulation, which also writes the base relocations.
set(EFI_APP_FLAGS
    -ffreestanding -nostdlib -fno-builtin -fno-exceptions -fno-rtti
    -fno-threadsafe-statics -fno-use-cxa-atexit -fno-stack-protector
    -fno-asynchronous-unwind-tables -fno-unwind-tables -mno-red-zone
    -mgeneral-regs-only -mno-sse -mno-sse2 -mno-mmx -mno-avx -mno-3dnow
    -fcf-protection=none -fno-tree-loop-distribute-patterns -O2 -g0)
# x86-64: position-independent code needs no relocation at all. IA-32: the
# firmware's structures align 64-bit members to 8 bytes (-malign-double),
# and the firmware promises only a 4-byte aligned stack.
set(EFI_APP_FLAGS_X64 -fpie -fvisibility=hidden)
set(EFI_APP_FLAGS_IA32 -m32 -march=i686 -malign-double -fno-pic -fno-pie -mincoming-stack-boundary=2)
set(EFI_APP_SCRIPT ${CMAKE_SOURCE_DIR}/cmake/efi_pe.ld)

# efi_app_program(<name> <ld emulation> <output file> SOURCES <files...>
#                 FLAGS <compile flags...>)
function(efi_app_program name emulation output)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "" "SOURCES;FLAGS")
  add_library(${name}_obj OBJECT ${arg_SOURCES})
  target_include_directories(${name}_obj PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_options(${name}_obj PRIVATE ${EFI_APP_FLAGS} ${arg_FLAGS} ${BOOT_WARNINGS} -Werror)
  add_custom_command(
      OUTPUT ${output}
      COMMAND ${CMAKE_LINKER} -m ${emulation} --subsystem 10 -e efi_main --image-base 0x10000000
              --no-insert-timestamp -nostdlib --no-undefined -T ${EFI_APP_SCRIPT}
              -o ${output} $<TARGET_OBJECTS:${name}_obj>
      DEPENDS ${name}_obj $<TARGET_OBJECTS:${name}_obj> ${EFI_APP_SCRIPT}
      COMMAND_EXPAND_LISTS
      COMMENT "Linking the EFI application ${output}"
      VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${output})
endfunction()
