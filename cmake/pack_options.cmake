# make_image pack's settings from the cache, in one place for every use:
# BOOT_SBAT_ARGS (the SBAT record's options, which the image checks also
# expect to find in the image) and BOOT_PACK_ARGS (those and the version
# text: what every image is packed with, boot_add_image and
# tools/pack_kernel.py through build/image/pack_recipe.json alike).
set(BOOT_VERSION_TEXT "" CACHE STRING
    "Version text the image carries; empty: the kernel's file name followed by \"(zelno boot image)\"")
set(BOOT_SBAT_FORMAT_URL "" CACHE STRING
    "Address of the SBAT format's description in the SBAT record's first line; empty: make_image's default")
set(BOOT_SBAT_COMPONENT "" CACHE STRING
    "The image's SBAT component line (name,generation,vendor,package,version,contact); empty: make_image's default")

set(BOOT_SBAT_ARGS)
if(NOT "${BOOT_SBAT_FORMAT_URL}" STREQUAL "")
  list(APPEND BOOT_SBAT_ARGS --sbat-format-url "${BOOT_SBAT_FORMAT_URL}")
endif()
if(NOT "${BOOT_SBAT_COMPONENT}" STREQUAL "")
  list(APPEND BOOT_SBAT_ARGS --sbat-component "${BOOT_SBAT_COMPONENT}")
endif()
set(BOOT_PACK_ARGS ${BOOT_SBAT_ARGS})
if(NOT "${BOOT_VERSION_TEXT}" STREQUAL "")
  list(APPEND BOOT_PACK_ARGS --version-text "${BOOT_VERSION_TEXT}")
endif()
