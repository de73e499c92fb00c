// make_image measure: the value PCR 9 holds once the image has measured its
// load options and its initial RAM disk, in each of the TPM's usual banks.
//
// The front end extends PCR 9 with two events at most, in this order: the
// load options exactly as the firmware handed them over (UTF-16LE, their
// terminating zero counted), when there are any, and the initial RAM disk
// (every "initrd=" file, or the one a boot loader offers, joined in order),
// when it is not empty. Each extends the bank as
// PCR = H(PCR || H(data)), starting from the zeros the firmware leaves in
// PCR 9 on routes where it measures nothing else there. The hashing is
// libcrypto's.
#include <openssl/evp.h>

#include <cstdio>
#include <memory>

#include "boot/image/build_support.h"
#include "boot/image/commands.h"

namespace boot::image {

const char measure_synopsis[] =
    "make_image measure --load-options TEXT [--initrd FILE]...";
const char measure_description[] =
    "Prints what PCR 9 holds after the image measured TEXT, the load\n"
    "options exactly as the firmware passes them (UTF-8 here, measured as\n"
    "UTF-16LE with its terminating zero; \"\" for none), and the initial RAM\n"
    "disk made of the FILEs joined in order, starting from a PCR 9 of zero:\n"
    "pcr9.sha1=, pcr9.sha256=, pcr9.sha384=, pcr9.sha512= (hex).\n"
    "With -kernel and -initrd, OVMF passes the -append text followed by\n"
    "\" initrd=initrd\"; its shell passes the whole command line, the\n"
    "image's own path first.\n";

namespace {

constexpr const char* banks[] = {"sha1", "sha256", "sha384", "sha512"};

// The text as UTF-16LE code units with a terminating zero unit.
std::vector<u8> utf16_with_terminator(const std::string& text) {
  std::vector<u8> out;
  auto unit = [&](u32 u) {
    out.push_back(static_cast<u8>(u));
    out.push_back(static_cast<u8>(u >> 8));
  };
  for (size_t i = 0; i < text.size();) {
    const u8 lead = static_cast<u8>(text[i]);
    const int extra = lead < 0x80 ? 0 : (lead >> 5) == 6 ? 1 : (lead >> 4) == 14 ? 2 : (lead >> 3) == 30 ? 3 : -1;
    if (extra < 0 || i + extra >= text.size())
      fail("measure: --load-options is not UTF-8 text (byte " + hex(lead) + " at " + std::to_string(i) + ")");
    u32 c = extra == 0 ? lead : lead & (0x3f >> extra);
    for (int k = 1; k <= extra; ++k) {
      const u8 next = static_cast<u8>(text[i + k]);
      if ((next & 0xc0) != 0x80) fail("measure: --load-options is not UTF-8 text (at " + std::to_string(i) + ")");
      c = c << 6 | (next & 0x3f);
    }
    i += extra + 1;
    if (c >= 0xd800 && c < 0xe000) fail("measure: --load-options holds an encoded surrogate");
    if (c < 0x10000) {
      unit(c);
    } else {
      c -= 0x10000;
      unit(0xd800 | (c >> 10));
      unit(0xdc00 | (c & 0x3ff));
    }
  }
  unit(0);
  return out;
}

std::vector<u8> digest(const EVP_MD* md, const std::vector<u8>& data) {
  std::vector<u8> out(EVP_MD_get_size(md));
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &size, md, nullptr) != 1 || size != out.size())
    fail(std::string("measure: ") + EVP_MD_get0_name(md) + " failed");
  return out;
}

std::string hex_bytes(const std::vector<u8>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (u8 b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

}  // namespace

int run_measure(const command_arguments& args) {
  args.allow_only({"load-options", "initrd"});
  const std::string text = args.get("load-options");
  std::vector<std::vector<u8>> events;
  if (!text.empty()) events.push_back(utf16_with_terminator(text));
  std::vector<u8> initrd;
  for (const std::string& path : args.all("initrd")) {
    const std::vector<u8> part = read_file(path);
    initrd.insert(initrd.end(), part.begin(), part.end());
  }
  if (!initrd.empty()) events.push_back(std::move(initrd));

  for (const char* bank : banks) {
    const EVP_MD* md = EVP_get_digestbyname(bank);
    if (md == nullptr) fail(std::string("measure: libcrypto offers no ") + bank);
    std::vector<u8> pcr(EVP_MD_get_size(md), 0);
    for (const std::vector<u8>& data : events) {
      std::vector<u8> extend = pcr;
      const std::vector<u8> d = digest(md, data);
      extend.insert(extend.end(), d.begin(), d.end());
      pcr = digest(md, extend);
    }
    std::printf("pcr9.%s=%s\n", bank, hex_bytes(pcr).c_str());
  }
  return 0;
}

}  // namespace boot::image
