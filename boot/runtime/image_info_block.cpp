// The image-information block that boot loaders read at
// loader_header.info_block_offset. No code of the image reads it, so it is
// kept explicitly; the image build takes its offset from this symbol.
#include "boot/runtime/records.h"

extern "C" {
__attribute__((used, section(".rodata.image_info"))) extern const boot::image_info_block
    image_info_block_in_image = boot::image_info_block_value;
}
