// make_image inspect: what an image file holds, as key=value lines: the
// loader header, the PE view and its .compat table, the SBAT record, the
// signature and its signer, the payload, the version text and the kernel
// inside (its entry and LOAD segments, from the payload unpacked with
// libzstd). The signer comes from the certificate table's PKCS#7 data, read
// by libcrypto.
#define ZSTD_STATIC_LINKING_ONLY
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <zstd.h>

#include <cstdio>
#include <cstring>

#include "boot/image/build_support.h"
#include "boot/image/image_reader.h"
#include "boot/image/kernel_elf.h"
#include "boot/image/commands.h"

namespace boot::image {

// Prints the contents of one boot image as key=value lines on stdout. run_inspect has read_image
// load the file and check its bounds, then passes the same read-only image_reading to one print
// function after another. The signature and payload printers go further than the reader: they
// parse the certificate entries with libcrypto and unpack the kernel with libzstd. They can
// therefore still fail after earlier lines are out.
const char inspect_synopsis[] =
    "make_image inspect --image FILE";
const char inspect_description[] =
    "Prints what the boot image FILE holds as key=value lines: header.*\n"
    "(protocol version, flags, footprint, entry offsets), pe.* and\n"
    "compat.* (the PE sections and .compat records), sbat.* (the SBAT\n"
    "record's lines), signed=yes|no and signer.* (the signers' subjects),\n"
    "payload.* (size, format, checksum flag), version_text and kernel.*\n"
    "(entry and LOAD segments of the kernel inside).\n";

namespace {

// The certificate table's entries: u32 length (with this header, each
// entry padded to 8 bytes), u16 revision, u16 type, then the certificate.
constexpr u16 win_certificate_pkcs_signed_data = 0x0002;

void line(const std::string& key, const std::string& value) { std::printf("%s=%s\n", key.c_str(), value.c_str()); }

void print_header(const image_reading& image) {
  const loader_header& h = image.header;
  // The high byte is the major and the low byte the minor version: 0x020f prints as 2.15.
  line("header.protocol_version", std::to_string(h.protocol_version >> 8) + "." +
                                      std::to_string(h.protocol_version & 0xff) + " (" + hex(h.protocol_version) +
                                      ")");
  std::string flags;
  const std::pair<u16, const char*> bits[] = {
      {capability_has_entry64, "entry64"},         {capability_loads_above_4g, "loads_above_4g"},
      {capability_has_handover32, "handover32"},   {capability_has_handover64, "handover64"},
      {capability_fw_reentry_ok, "fw_reentry_ok"}, {capability_paging5_ok, "paging5_ok"},
      {capability_paging5_on, "paging5_on"},       {capability_mem_encrypt_req, "mem_encrypt_req"},
  };
  // Joins the names of the set bits with commas. A bit missing from the table shows only in the
  // hex value.
  for (const auto& [bit, name] : bits)
    if (h.capability_flags & bit) flags += std::string(flags.empty() ? "" : ",") + name;
  line("header.capability_flags", hex(h.capability_flags) + (flags.empty() ? "" : " (" + flags + ")"));
  line("header.boot_state_flags", hex(h.boot_state_flags));
  line("header.boot_footprint", hex(h.boot_footprint));
  line("header.load_alignment", hex(h.load_alignment));
  line("header.preferred_base", hex(h.preferred_base));
  line("header.cmdline_limit", hex(h.cmdline_limit));
  // Entry offsets: from the protected-mode image's start, and in the file.
  line("header.pm_image_offset", hex(image.pm_offset));
  // The header stores no offset for this entry: it is the first byte of the protected-mode image,
  // as check_layout demands when the image is built.
  line("header.entry32", "0x0 (file " + hex(image.pm_offset) + ")");
  if (h.capability_flags & capability_has_entry64) line("header.entry64", "0x200 (file " + hex(image.pm_offset + 0x200) + ")");
  // One field serves both hand-over entries: the 64-bit one lies 0x200 behind the stored value, so
  // 0x1000 means 0x1200. Zero means there is none, and adding 0x200 to it would show a false
  // entry.
  if (h.fw_handover_entry != 0) {
    line("header.handover_entry32", hex(h.fw_handover_entry));
    line("header.handover_entry64", hex(u64{h.fw_handover_entry} + 0x200));
  } else {
    line("header.handover_entry32", "none");
  }
  line("header.info_block_offset", hex(h.info_block_offset));
}

void print_pe(const image_reading& image) {
  line("pe.machine", hex(image.coff.machine));
  line("pe.entry_point", hex(image.optional.address_of_entry_point));
  line("pe.size_of_image", hex(image.optional.size_of_image));
  line("pe.sections", std::to_string(image.sections.size()));
  for (size_t i = 0; i < image.sections.size(); ++i) {
    const pe_section_header& s = image.sections[i];
    // size is the extent in memory and stored the extent in the file; the two may differ.
    line("pe.section." + std::to_string(i), section_name(s) + " address=" + hex(s.virtual_address) +
                                                " size=" + hex(s.virtual_size) + " stored=" +
                                                hex(s.size_of_raw_data) + " flags=" + hex(s.characteristics));
  }
  // The record that ends the table is not counted, as read_image does not keep it.
  line("compat.entries", std::to_string(image.compat.size()));
  for (size_t i = 0; i < image.compat.size(); ++i) {
    const compat_entry& e = image.compat[i];
    line("compat." + std::to_string(i), "type=" + std::to_string(e.type) + " machine=" + hex(e.machine) +
                                            " entry=" + hex(e.entry));
  }
}

void print_sbat(const image_reading& image) {
  size_t start = 0;
  int n = 0;
  while (start < image.sbat.size()) {
    size_t end = image.sbat.find('\n', start);
    // The last line may lack its newline and then runs to the end of the text.
    if (end == std::string::npos) end = image.sbat.size();
    line("sbat." + std::to_string(n++), image.sbat.substr(start, end - start));
    // Steps over the newline. A text that ends in one gives no empty last line, while an empty
    // line in the middle is printed and numbered.
    start = end + 1;
  }
  if (n == 0) line("sbat", "none");
}

std::string subject_of(X509* cert) {
  // With a null buffer libcrypto allocates the string itself, so it must be released with
  // OPENSSL_free once copied.
  char* text = X509_NAME_oneline(X509_get_subject_name(cert), nullptr, 0);
  std::string subject = text ? text : "?";
  OPENSSL_free(text);
  return subject;
}

void print_signature(const image_reading& image) {
  const pe_data_directory& dir = image.certificates;
  // Tells whether the certificate table has a size, nothing more; the code below lists signers and
  // checks no digest.
  line("signed", dir.size != 0 ? "yes" : "no");
  if (dir.size == 0) return;
  int signer_index = 0;
  // read_image has already checked that the table lies within the file, so staying inside the
  // table is enough here. A tail shorter than the 8-byte entry header is ignored.
  for (u64 at = dir.virtual_address; at + 8 <= u64{dir.virtual_address} + dir.size;) {
    u32 length;
    u16 type;
    std::memcpy(&length, image.bytes.data() + at, 4);
    std::memcpy(&type, image.bytes.data() + at + 6, 2);
    // The length includes the entry's own header; below 8, the subtraction for d2i_PKCS7 would
    // wrap.
    if (length < 8 || at + length > u64{dir.virtual_address} + dir.size)
      fail(image.path + ": the certificate table's entry at " + hex(at) + " is malformed");
    if (type == win_certificate_pkcs_signed_data) {
      const unsigned char* p = image.bytes.data() + at + 8;
      // d2i_PKCS7 moves the pointer it is given, hence the separate p that nothing else uses.
      PKCS7* p7 = d2i_PKCS7(nullptr, &p, length - 8);
      if (p7 == nullptr) fail(image.path + ": the signature at " + hex(at) + " is not PKCS#7 data");
      // The stack is new but its certificates still belong to p7. The result is null when no
      // signers can be found, which the loop condition covers.
      STACK_OF(X509)* signers = PKCS7_get0_signers(p7, nullptr, 0);
      for (int i = 0; signers != nullptr && i < sk_X509_num(signers); ++i)
        line("signer." + std::to_string(signer_index++), subject_of(sk_X509_value(signers, i)));
      // Frees the stack alone, not its certificates, which go with p7 on the next line.
      // sk_X509_pop_free here would release them twice.
      sk_X509_free(signers);
      PKCS7_free(p7);
    }
    // Entries start at multiples of 8 from the table's start: a length of 0x5a1 moves on by 0x5a8.
    at += (length + 7) & ~u64{7};
  }
  // Counts over all entries, so it is 0 for a table without PKCS#7 data.
  line("signers", std::to_string(signer_index));
}

void print_payload_and_kernel(const image_reading& image) {
  const u8* payload = image.bytes.data() + image.payload_offset;
  const u64 bytes = image.header.payload_bytes;
  line("payload.offset", hex(image.payload_offset));
  line("payload.bytes", hex(bytes));
  u32 unpacked;
  // The last 4 payload bytes hold the unpacked size; read_image has made sure that they exist.
  std::memcpy(&unpacked, payload + bytes - 4, 4);
  ZSTD_frameHeader frame{};
  // Zero is the only success value: an error and a request for more input both give something
  // else. Skippable frames carry no kernel and count as unknown too. The return leaves out the
  // kernel lines, but run_inspect goes on to the version text.
  if (ZSTD_getFrameHeader(&frame, payload, bytes - 4) != 0 || frame.frameType != ZSTD_frame) {
    line("payload.format", "unknown");
    return;
  }
  line("payload.format", "zstd");
  line("payload.checksum", frame.checksumFlag ? "yes" : "no");
  line("payload.window_bytes", hex(frame.windowSize));
  line("payload.unpacked_bytes", hex(unpacked));
  // The trailer sets the buffer size, so a frame that unpacks to more makes ZSTD_decompress return
  // an error.
  std::vector<u8> kernel(unpacked);
  const size_t got = ZSTD_decompress(kernel.data(), kernel.size(), payload, bytes - 4);
  // Also catches a frame that unpacks to fewer bytes than the trailer states; zstd does not treat
  // that as an error, so no zstd message is added.
  if (ZSTD_isError(got) || got != unpacked)
    fail(image.path + ": the payload does not unpack to its " + hex(unpacked) + " bytes" +
         (ZSTD_isError(got) ? std::string(" (") + ZSTD_getErrorName(got) + ")" : std::string()));
  // The unpacked payload is the kernel's ELF file with the relocation list
  // behind it; the ELF reader sees the whole buffer.
  const elf_file elf(image.path + " (kernel)", std::move(kernel));
  line("kernel.entry", hex(elf.header().e_entry));
  int n = 0;
  for (const elf64_program_header& p : elf.program_headers()) {
    // The number counts LOAD segments only, so kernel.segment.1 need not be program header 1.
    if (p.p_type != elf_segment_load) continue;
    std::string flags;
    flags += (p.p_flags & elf_segment_flag_read) ? 'r' : '-';
    flags += (p.p_flags & elf_segment_flag_write) ? 'w' : '-';
    flags += (p.p_flags & elf_segment_flag_execute) ? 'x' : '-';
    line("kernel.segment." + std::to_string(n++), "paddr=" + hex(p.p_paddr) + " vaddr=" + hex(p.p_vaddr) +
                                                     " filesz=" + hex(p.p_filesz) + " memsz=" + hex(p.p_memsz) +
                                                     " flags=" + flags);
  }
  line("kernel.segments", std::to_string(n));
}

}  // namespace

int run_inspect(const command_arguments& args) {
  // Comes first, so an unexpected option is refused before the file is opened.
  args.allow_only({"image"});
  // The print functions borrow this object and point into its bytes, so it stays alive until the
  // last line is out.
  const image_reading image = read_image(args.get("image"));
  line("image", image.path);
  line("file_bytes", hex(image.bytes.size()));
  print_header(image);
  print_pe(image);
  print_sbat(image);
  print_signature(image);
  print_payload_and_kernel(image);
  line("version_text", image.version_text);
  return 0;
}

}  // namespace boot::image
