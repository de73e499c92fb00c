# The sources of the host build, named once for the two builds that compile
# them: the GoogleTest build (GCC, top level) and the fuzz build (clang,
# tests/fuzz/). BOOT_SOURCE_ROOT is the repository's root.

# The image's own sources are compiled floor by floor: cmake/floors.cmake.
include(${BOOT_SOURCE_ROOT}/cmake/floors.cmake)

# The host's side of the seam and of the build constants, beside the
# sources above in every host library. The paging-switch trampoline is only
# copied, never run, on the host: its bytes are assembled in, so the tests
# see the real code.
set(BOOT_HOST_SEAM_SOURCES
    ${BOOT_SOURCE_ROOT}/boot/paging/paging_trampoline.S
    ${BOOT_SOURCE_ROOT}/tests/fake/fake_machine.cpp
    ${BOOT_SOURCE_ROOT}/tests/fake/fake_hypervisor.cpp
    ${BOOT_SOURCE_ROOT}/tests/fake/fake_payload.cpp
    ${BOOT_SOURCE_ROOT}/tests/fake/fake_phys_memory.cpp
    ${BOOT_SOURCE_ROOT}/tests/fake/fake_version.cpp)

# The simulated firmware and its peers, and the helpers the host tests share.
set(BOOT_HOST_SUPPORT_SOURCES
    ${BOOT_SOURCE_ROOT}/tests/support/runtime_fixture.cpp
    ${BOOT_SOURCE_ROOT}/tests/support/payload_builder.cpp
    ${BOOT_SOURCE_ROOT}/tests/support/run32.cpp
    ${BOOT_SOURCE_ROOT}/tests/support/host_identity_map.cpp
    ${BOOT_SOURCE_ROOT}/tests/support/serial_capture.cpp
    ${BOOT_SOURCE_ROOT}/tests/support/termination.cpp
    ${BOOT_SOURCE_ROOT}/tests/support/block_builder.cpp
    ${BOOT_SOURCE_ROOT}/tests/support/low_memory.cpp
    ${BOOT_SOURCE_ROOT}/tests/support/low_stack.cpp
    ${BOOT_SOURCE_ROOT}/tests/support/uefi_state.cpp
    ${BOOT_SOURCE_ROOT}/boot/image/payload_pack.cpp
    ${BOOT_SOURCE_ROOT}/tests/fake/fake_firmware.cpp
    ${BOOT_SOURCE_ROOT}/tests/fake/fake_file_system.cpp
    ${BOOT_SOURCE_ROOT}/tests/fake/fake_measurement.cpp
    ${BOOT_SOURCE_ROOT}/tests/fake/fake_rng.cpp
    ${BOOT_SOURCE_ROOT}/tests/fake/fake_pci_io.cpp
    ${BOOT_SOURCE_ROOT}/tests/fake/fake_apple.cpp)

# The fuzz targets: one program per file.
file(GLOB BOOT_FUZZ_TARGET_SOURCES CONFIGURE_DEPENDS ${BOOT_SOURCE_ROOT}/tests/fuzz/*_fuzz.cpp)
