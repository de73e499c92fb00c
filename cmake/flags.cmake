# Compiler flags of the two builds.
#
# Image (target) build: freestanding position-independent code for a machine
# on which SSE is not enabled and exceptions arrive on the stack in use.
#   -ffreestanding -nostdlib -fno-builtin  no C library; only our own routines
#   -fno-exceptions -fno-rtti -fno-threadsafe-statics  no runtime support
#   -fno-stack-protector                   no canary: nothing sets it up
#   -fno-asynchronous-unwind-tables        no unwinding in the image
#   -mno-red-zone                          exceptions push onto the current stack
#   -mgeneral-regs-only -mno-sse -mno-mmx  SSE is off in the boot environment
#                                          (-mno-sse also hides __SSE2__ from zstd)
#   -fpie -fvisibility=hidden              PC-relative references only
#   -fno-tree-loop-distribute-patterns     keep copy loops from turning into
#                                          calls to the very function defining them
#   -fno-jump-tables                       no tables of code addresses
#   -fcf-protection=none                   no ENDBR64 prefixes in boot code
set(BOOT_TARGET_COMMON_FLAGS
    -ffreestanding -nostdlib -fno-builtin -fno-stack-protector
    -fno-asynchronous-unwind-tables -fno-unwind-tables -mno-red-zone
    -mgeneral-regs-only -mno-sse -mno-sse2 -mno-mmx -mno-avx -mno-3dnow
    -fpie -fvisibility=hidden -fno-common -fno-tree-loop-distribute-patterns
    -fno-jump-tables -fcf-protection=none -mcmodel=small)
set(BOOT_TARGET_CXX_FLAGS ${BOOT_TARGET_COMMON_FLAGS}
    -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit -O2)
set(BOOT_TARGET_C_FLAGS ${BOOT_TARGET_COMMON_FLAGS} -O3)

# Host build: the same sources, checked by the sanitizers.
set(BOOT_HOST_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all
    -fno-omit-frame-pointer)
set(BOOT_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
