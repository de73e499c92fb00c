#pragma once

#include "boot/runtime/build_constants.h"

namespace boot::fake {
// What image_payload() answers in the host build.
extern payload_constants payload;
}  // namespace boot::fake
