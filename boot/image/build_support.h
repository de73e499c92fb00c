// What every part of make_image shares: the error it reports, hex text of a
// number, and whole-file reading and writing.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "boot/runtime/base.h"

namespace boot::image {

// Thrown for every refusal; main prints it as "make_image: error: ...".
struct build_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string hex(u64 value);

[[noreturn]] void fail(const std::string& message);

std::vector<u8> read_file(const std::string& path);

void write_file(const std::string& path, const void* data, size_t size);

void write_text(const std::string& path, const std::string& text);

}  // namespace boot::image
