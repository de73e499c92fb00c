#pragma once

#include <string>

namespace boot::fake {

// A version text of the length the image is built with (195 characters).
extern const char default_version_text[];

// What image_version_text() answers in the host build; tests may replace it.
extern std::string version_text;

}  // namespace boot::fake
