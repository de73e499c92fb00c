// The assembly make_image pack writes: the packed kernel (.incbin) and, as
// hidden symbols the image links against, the build constants derived from
// the kernel and the version text; and the SBAT record, which fills the
// start of the image's SBAT page.
#pragma once

#include <string>

#include "boot/image/kernel_elf.h"

namespace boot::image {

// The text of payload.S for the packed kernel at payload_path.
std::string payload_assembly(const std::string& payload_path, u64 packed_size, u64 unpacked_size,
                             const kernel_facts& k, const std::string& version_text,
                             const std::string& sbat_record);

}  // namespace boot::image
