# The image's folders are floors, each an INTERFACE library that names the
# floors it may use. A floor's sources are compiled against a view of the
# tree that holds only its own folder and the folders of the floors it
# reaches through those names, so an include that runs against the
# direction finds no file and the build fails:
#
#   uefi   decompressor      the two front ends: the UEFI road, the direct road
#        paging              the identity map, the depth switch, its trampoline
#     confidential           SEV, SEV-ES, SEV-SNP, TDX, memory acceptance
#       firmware             the firmware's layouts and table readers; no calls
#       runtime              the ground floor, the seam included
#
# Every build that compiles the image's sources (the image, the host tests,
# the fuzz build) includes this file and calls boot_add_floor_objects.
# BOOT_SOURCE_ROOT is the repository's root.

set(BOOT_FLOORS runtime firmware confidential paging decompressor uefi)
set(BOOT_FLOOR_USES_runtime)
set(BOOT_FLOOR_USES_firmware runtime)
set(BOOT_FLOOR_USES_confidential firmware)
set(BOOT_FLOOR_USES_paging confidential)
set(BOOT_FLOOR_USES_decompressor paging)
set(BOOT_FLOOR_USES_uefi paging)

# Only in the image: the C names of the string routines, the build
# constants that the image build emits, where the image finds physical
# memory (the first MiB, its own areas), and the image-information block.
set(BOOT_TARGET_ONLY_SOURCES c_abi build_constants_target phys_memory_target image_info_block)

set(BOOT_FLOOR_VIEWS ${CMAKE_BINARY_DIR}/floors)
foreach(floor ${BOOT_FLOORS})
  file(MAKE_DIRECTORY ${BOOT_FLOOR_VIEWS}/${floor}/boot)
  if(NOT EXISTS ${BOOT_FLOOR_VIEWS}/${floor}/boot/${floor})
    file(CREATE_LINK ${BOOT_SOURCE_ROOT}/boot/${floor} ${BOOT_FLOOR_VIEWS}/${floor}/boot/${floor} SYMBOLIC)
  endif()
  add_library(boot_floor_${floor} INTERFACE)
  target_include_directories(boot_floor_${floor} INTERFACE ${BOOT_FLOOR_VIEWS}/${floor})
  foreach(used ${BOOT_FLOOR_USES_${floor}})
    target_link_libraries(boot_floor_${floor} INTERFACE boot_floor_${used})
  endforeach()
endforeach()

# A quoted include is looked up beside the including file before any view,
# so "../uefi/x.h" would step around them: every include of the image's
# sources and the host tool's names a file of its own folder or a path from
# the root, which cmake/floor_includes.py checks before any floor compiles.
if(NOT Python3_EXECUTABLE)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
endif()
set(boot_floor_checked)
foreach(folder ${BOOT_FLOORS} image)
  file(GLOB files CONFIGURE_DEPENDS ${BOOT_SOURCE_ROOT}/boot/${folder}/*.cpp
       ${BOOT_SOURCE_ROOT}/boot/${folder}/*.h ${BOOT_SOURCE_ROOT}/boot/${folder}/*.S)
  list(APPEND boot_floor_checked ${files})
endforeach()
add_custom_command(
    OUTPUT ${BOOT_FLOOR_VIEWS}/includes.stamp
    COMMAND ${Python3_EXECUTABLE} ${BOOT_SOURCE_ROOT}/cmake/floor_includes.py
            ${BOOT_FLOOR_VIEWS}/includes.stamp ${boot_floor_checked}
    DEPENDS ${BOOT_SOURCE_ROOT}/cmake/floor_includes.py ${boot_floor_checked}
    COMMENT "Checking that the image's includes keep to their floors"
    VERBATIM)
add_custom_target(boot_floor_includes DEPENDS ${BOOT_FLOOR_VIEWS}/includes.stamp)

# boot_floor_sources(<floor> <variable> [TARGET])
# The C++ sources of one floor; with TARGET those of the image build, its
# assembly and the sources only the image has included.
function(boot_floor_sources floor variable)
  cmake_parse_arguments(arg "TARGET" "" "" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${BOOT_SOURCE_ROOT}/boot/${floor}/*.cpp)
  if(arg_TARGET)
    file(GLOB assembly CONFIGURE_DEPENDS ${BOOT_SOURCE_ROOT}/boot/${floor}/*.S)
    list(APPEND sources ${assembly})
  else()
    foreach(name ${BOOT_TARGET_ONLY_SOURCES})
      list(FILTER sources EXCLUDE REGEX "/${name}\\.cpp$")
    endforeach()
  endif()
  set(${variable} ${sources} PARENT_SCOPE)
endfunction()

# boot_add_floor_objects(<prefix> [TARGET] [EXCLUDE <file>...]
#                        [OPTIONS <flag>...] [DEFINITIONS <name>...]
#                        [INCLUDES <folder>...])
# One OBJECT library <prefix>_<floor> per floor, compiled against that
# floor's view; <prefix>_objects lists their objects, lowest floor first.
# INCLUDES are folders outside the tree (generated headers, zstd).
function(boot_add_floor_objects prefix)
  cmake_parse_arguments(arg "TARGET" "" "EXCLUDE;OPTIONS;DEFINITIONS;INCLUDES" ${ARGN})
  set(objects)
  foreach(floor ${BOOT_FLOORS})
    if(arg_TARGET)
      boot_floor_sources(${floor} sources TARGET)
    else()
      boot_floor_sources(${floor} sources)
    endif()
    foreach(excluded ${arg_EXCLUDE})
      list(REMOVE_ITEM sources ${excluded})
    endforeach()
    add_library(${prefix}_${floor} OBJECT ${sources})
    target_compile_options(${prefix}_${floor} PRIVATE ${arg_OPTIONS})
    target_compile_definitions(${prefix}_${floor} PRIVATE ${arg_DEFINITIONS})
    target_include_directories(${prefix}_${floor} PRIVATE ${arg_INCLUDES})
    target_link_libraries(${prefix}_${floor} PRIVATE boot_floor_${floor})
    add_dependencies(${prefix}_${floor} boot_floor_includes)
    list(APPEND objects $<TARGET_OBJECTS:${prefix}_${floor}>)
  endforeach()
  set(${prefix}_objects ${objects} PARENT_SCOPE)
endfunction()
