// Every GUID the image uses, in one table: written in their text form, turned
// into their stored bytes when the image is compiled.
#pragma once

#include "boot/firmware/efi_types.h"

namespace boot {

// ---- Configuration tables published by the firmware -----------------------------
inline constexpr efi_guid acpi_20_table_guid = efi_guid_text("8868e871-e4f1-11d3-bc22-0080c73c8881");
inline constexpr efi_guid acpi_table_guid = efi_guid_text("eb9d2d30-2d88-11d3-9a16-0090273fc14d");
inline constexpr efi_guid smbios_table_guid = efi_guid_text("eb9d2d31-2d88-11d3-9a16-0090273fc14d");
inline constexpr efi_guid dxe_services_table_guid = efi_guid_text("05ad34ba-6f02-4214-952e-4da0398e2bb9");
inline constexpr efi_guid efi_tcg2_final_events_table_guid =
    efi_guid_text("1e2ed096-30e2-4254-bd89-863bbef82325");
inline constexpr efi_guid efi_cc_final_events_table_guid =
    efi_guid_text("dd4a4648-2de7-4665-964d-21d9ef5fb446");
// The SEV-SNP confidential-computing blob.
inline constexpr efi_guid cc_blob_config_table_guid =
    efi_guid_text("067b1f5f-cf26-44c5-8554-93d777912d42");

// ---- Configuration tables the image publishes (or takes over) -------------------
inline constexpr efi_guid unaccepted_bitmap_table_guid =
    efi_guid_text("d5d1de3c-105c-44f9-9ea9-bcef98120031");
inline constexpr efi_guid final_memory_map_table_guid =
    efi_guid_text("800f683f-d08b-423a-a293-965c3c6fe2b4");
inline constexpr efi_guid rng_seed_table_guid = efi_guid_text("1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b");
inline constexpr efi_guid tcg_log_copy_table_guid =
    efi_guid_text("b7799cb0-eca2-4943-9667-1fae07b747fa");
// Also the vendor GUID of the device path under which a loader offers the
// initial RAM disk.
inline constexpr efi_guid initrd_media_guid = efi_guid_text("5568e427-68fc-4f3d-ac74-ca555231cc68");

// ---- Protocols ------------------------------------------------------------------
inline constexpr efi_guid efi_loaded_image_protocol_guid =
    efi_guid_text("5b1b31a1-9562-11d2-8e3f-00a0c969723b");
inline constexpr efi_guid efi_device_path_protocol_guid =
    efi_guid_text("09576e91-6d3f-11d2-8e39-00a0c969723b");
inline constexpr efi_guid efi_device_path_from_text_protocol_guid =
    efi_guid_text("05c99a21-c70f-4ad2-8a5f-35df3343f51e");
inline constexpr efi_guid efi_load_file2_protocol_guid =
    efi_guid_text("4006c0c1-fcb3-403e-996d-4a6c8724e06d");
inline constexpr efi_guid efi_simple_file_system_protocol_guid =
    efi_guid_text("964e5b22-6459-11d2-8e39-00a0c969723b");
inline constexpr efi_guid efi_file_info_id = efi_guid_text("09576e92-6d3f-11d2-8e39-00a0c969723b");
inline constexpr efi_guid efi_graphics_output_protocol_guid =
    efi_guid_text("9042a9de-23dc-4a38-96fb-7aded080516a");
inline constexpr efi_guid efi_edid_active_protocol_guid =
    efi_guid_text("bd8c1056-9f36-44ec-92a8-a6337f817986");
inline constexpr efi_guid efi_edid_discovered_protocol_guid =
    efi_guid_text("1c0c34f6-d380-41fa-a049-8ad06c1a66aa");
inline constexpr efi_guid efi_console_out_device_guid =
    efi_guid_text("d3b36f2c-d551-11d4-9a46-0090273fc14d");
inline constexpr efi_guid efi_tcg2_protocol_guid = efi_guid_text("607f766c-7455-42be-930b-e4d76db2720f");
inline constexpr efi_guid efi_cc_measurement_protocol_guid =
    efi_guid_text("96751a3d-72f4-41a6-a794-ed5d0e67ae6b");
inline constexpr efi_guid efi_memory_attribute_protocol_guid =
    efi_guid_text("f4560cf6-40ec-4b4a-a192-bf1d57d0b189");
inline constexpr efi_guid efi_smbios_protocol_guid = efi_guid_text("03583ff6-cb36-4940-947e-b9b39f4afaf7");
inline constexpr efi_guid efi_pci_io_protocol_guid = efi_guid_text("4cf5b200-68b8-4ca5-9eec-b23e3f50029a");
inline constexpr efi_guid efi_rng_protocol_guid = efi_guid_text("3152bca5-eade-433d-862e-c01cdc291f44");
inline constexpr efi_guid efi_rng_algorithm_raw = efi_guid_text("e43176d7-b6e8-4827-b784-7ffdc4b68561");
inline constexpr efi_guid memory_acceptance_protocol_guid =
    efi_guid_text("c5a010fe-38a7-4531-8a4a-0500d2fd1649");
inline constexpr efi_guid apple_properties_protocol_guid =
    efi_guid_text("91bd12fe-f6c3-44fb-a5b7-5122ab303ae0");
inline constexpr efi_guid apple_set_os_protocol_guid =
    efi_guid_text("c5c5da95-7d5c-45e6-b2f1-3fd52bb10077");

// ---- Variable vendors -----------------------------------------------------------
inline constexpr efi_guid efi_global_variable_guid = efi_guid_text("8be4df61-93ca-11d2-aa0d-00e098032b8c");
// The vendor of the variables a first-stage loader leaves (MokSBStateRT).
inline constexpr efi_guid mok_variable_vendor_guid = efi_guid_text("605dab50-e046-4300-abb6-3dd810dd8b23");

// The stored byte order, checked against the bytes the initial RAM disk's
// device path carries and the two halves the blob's GUID is known by.
static_assert(initrd_media_guid == efi_guid{{0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f, 0xac,
                                             0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}});
// 0x44c5cf26067b1f5f and 0x422d9177d7935485, little-endian.
static_assert(cc_blob_config_table_guid == efi_guid{{0x5f, 0x1f, 0x7b, 0x06, 0x26, 0xcf, 0xc5, 0x44,
                                                     0x85, 0x54, 0x93, 0xd7, 0x77, 0x91, 0x2d, 0x42}});

}  // namespace boot
