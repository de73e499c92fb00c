// Errors, hex text and whole-file input and output for make_image.
#include "boot/image/build_support.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace boot::image {

std::string hex(u64 value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

[[noreturn]] void fail(const std::string& message) { throw build_error(message); }

std::vector<u8> read_file(const std::string& path) {
  std::error_code error;
  if (!std::filesystem::exists(path, error)) fail(path + ": no such file");
  if (std::filesystem::is_directory(path, error)) fail(path + ": a folder, not a file");
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(path + ": cannot open");
  std::vector<u8> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) fail(path + ": cannot read");
  return bytes;
}

void write_file(const std::string& path, const void* data, size_t size) {
  // Written under a temporary name and renamed, so that a failed build never
  // leaves a half-written output that looks up to date.
  std::string temporary = path + ".partial";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) fail(temporary + ": cannot create");
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) fail(temporary + ": cannot write");
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) fail(path + ": cannot rename " + temporary);
}

void write_text(const std::string& path, const std::string& text) {
  write_file(path, text.data(), text.size());
}

}  // namespace boot::image
