# The zstd decompressor sources for the image: an existing tree named by
# BOOT_ZSTD_SOURCE_DIR, or Debian's libzstd source package fetched into the
# build folder. The decompression and common sources are copied into the build
# folder with zstd_deps.h replaced by the image's own (no C library), and the
# decoding-context size of that very build is measured for the workspace.

set(BOOT_ZSTD_SOURCE_DIR "" CACHE PATH
    "zstd source tree (the folder holding lib/); empty: fetch Debian's libzstd source package")
set(BOOT_ZSTD_DEBIAN_VERSION "1.5.4+dfsg2-5" CACHE STRING
    "Debian libzstd source version to fetch when BOOT_ZSTD_SOURCE_DIR is empty")

if(NOT BOOT_ZSTD_SOURCE_DIR)
  execute_process(
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/fetch-zstd-source.sh
            ${CMAKE_BINARY_DIR}/zstd-fetch ${BOOT_ZSTD_DEBIAN_VERSION}
    OUTPUT_VARIABLE fetched_tree
    RESULT_VARIABLE fetch_status
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT fetch_status EQUAL 0 OR NOT EXISTS "${fetched_tree}/lib/zstd.h")
    message(FATAL_ERROR "Could not fetch the zstd source package; "
                        "name a zstd source tree with -DBOOT_ZSTD_SOURCE_DIR=...")
  endif()
  set(zstd_root "${fetched_tree}")
else()
  set(zstd_root "${BOOT_ZSTD_SOURCE_DIR}")
endif()
if(NOT EXISTS "${zstd_root}/lib/zstd.h" OR NOT EXISTS "${zstd_root}/lib/decompress/zstd_decompress.c")
  message(FATAL_ERROR "${zstd_root} is not a zstd source tree (no lib/zstd.h)")
endif()

set(BOOT_ZSTD_DIR "${CMAKE_BINARY_DIR}/zstd-image")
file(REMOVE_RECURSE "${BOOT_ZSTD_DIR}")
file(COPY "${zstd_root}/lib/common" "${zstd_root}/lib/decompress"
     DESTINATION "${BOOT_ZSTD_DIR}")
file(COPY "${zstd_root}/lib/zstd.h" "${zstd_root}/lib/zstd_errors.h"
     DESTINATION "${BOOT_ZSTD_DIR}")
file(COPY_FILE "${CMAKE_SOURCE_DIR}/boot/runtime/zstd/zstd_deps.h"
     "${BOOT_ZSTD_DIR}/common/zstd_deps.h")

set(BOOT_ZSTD_SOURCES
    ${BOOT_ZSTD_DIR}/common/entropy_common.c
    ${BOOT_ZSTD_DIR}/common/error_private.c
    ${BOOT_ZSTD_DIR}/common/fse_decompress.c
    ${BOOT_ZSTD_DIR}/common/xxhash.c
    ${BOOT_ZSTD_DIR}/common/zstd_common.c
    ${BOOT_ZSTD_DIR}/decompress/huf_decompress.c
    ${BOOT_ZSTD_DIR}/decompress/zstd_ddict.c
    ${BOOT_ZSTD_DIR}/decompress/zstd_decompress.c
    ${BOOT_ZSTD_DIR}/decompress/zstd_decompress_block.c
    ${BOOT_ZSTD_DIR}/decompress/huf_decompress_amd64.S
    ${CMAKE_SOURCE_DIR}/boot/runtime/zstd/dctx_bmi2.c)

# No legacy formats, no tracing, no SIMD intrinsics: plain C for a machine
# without SSE. zstd's BMI2 variants of its hot functions are compiled beside
# the plain ones (a function attribute for BMI2, BMI1 and LZCNT, which use no
# vector registers) and run only when the context's flag says so, which the
# adapter sets from the image's feature probe (dctx_bmi2.c). zstd's assembly
# Huffman loops (huf_decompress_amd64.S) take the same flag: general
# registers, SHLX/SHRX, no memory reference but through their argument
# block, no red zone; image.freestanding_link checks their object like every
# other. They decode the literals about 4% faster than the C loops built
# without SSE (bench/unpack_bench).
set(BOOT_ZSTD_DEFINES
    ZSTD_LEGACY_SUPPORT=0 ZSTD_TRACE=0 ZSTD_NO_INTRINSICS=1
    DYNAMIC_BMI2=1 DEBUGLEVEL=0)
# zstd's optimisation level, after the image's own -O3: built without SSE,
# its plain paths decode about 8% faster at -O2 and its BMI2 paths no slower
# (bench/unpack_bench).
set(BOOT_ZSTD_OPTIMIZE -O2)

set(probe_defines "")
foreach(d ${BOOT_ZSTD_DEFINES})
  list(APPEND probe_defines "-D${d}")
endforeach()
try_run(probe_run probe_compile
        ${CMAKE_BINARY_DIR}/zstd-probe
        SOURCES ${CMAKE_SOURCE_DIR}/boot/runtime/zstd/dctx_probe.c ${BOOT_ZSTD_SOURCES}
        CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${BOOT_ZSTD_DIR}"
        COMPILE_DEFINITIONS ${probe_defines}
        COMPILE_OUTPUT_VARIABLE probe_compile_output
        RUN_OUTPUT_VARIABLE probe_output)
if(NOT probe_compile OR NOT probe_run EQUAL 0)
  message(FATAL_ERROR "zstd context-size probe failed:\n${probe_compile_output}")
endif()
string(STRIP "${probe_output}" BOOT_ZSTD_DCTX_BYTES)
# The host build links the system's libzstd, whose context may be larger
# (another build configuration); the host build's workspace covers it.
find_library(HOST_ZSTD_LIBRARY NAMES zstd REQUIRED)
find_path(HOST_ZSTD_INCLUDE zstd.h REQUIRED)
try_run(host_probe_run host_probe_compile
        ${CMAKE_BINARY_DIR}/zstd-host-probe
        SOURCES ${CMAKE_SOURCE_DIR}/boot/runtime/zstd/dctx_probe.c
        CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${HOST_ZSTD_INCLUDE}"
        LINK_LIBRARIES ${HOST_ZSTD_LIBRARY}
        COMPILE_OUTPUT_VARIABLE host_probe_compile_output
        RUN_OUTPUT_VARIABLE host_probe_output)
if(NOT host_probe_compile OR NOT host_probe_run EQUAL 0)
  message(FATAL_ERROR "host zstd context-size probe failed:\n${host_probe_compile_output}")
endif()
string(STRIP "${host_probe_output}" BOOT_ZSTD_HOST_DCTX_BYTES)
file(STRINGS "${BOOT_ZSTD_DIR}/zstd.h" version_lines REGEX "#define ZSTD_VERSION_(MAJOR|MINOR|RELEASE) ")
string(REGEX REPLACE ".*MAJOR +([0-9]+).*MINOR +([0-9]+).*RELEASE +([0-9]+).*" "\\1.\\2.\\3"
       BOOT_ZSTD_VERSION_TEXT "${version_lines}")
message(STATUS "zstd ${BOOT_ZSTD_VERSION_TEXT} for the image: decoding context ${BOOT_ZSTD_DCTX_BYTES} bytes")
configure_file(${CMAKE_SOURCE_DIR}/boot/runtime/zstd/boot_zstd_config.h.in
               ${CMAKE_BINARY_DIR}/generated/boot_zstd_config.h @ONLY)
