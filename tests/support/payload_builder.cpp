/*
 * Builds synthetic kernels and everything needed to test their extraction: the ELF file, its
 * relocation list, the packed form, the expected result and the memory to extract into. A
 * description is checked, turned into file bytes and followed by the list; the packed result then
 * goes into a payload_area, which publishes its constants through `install`. Contents come from
 * seeded generators, so the same description gives the same bytes. Offsets in a description are
 * relative to the kernel's start in memory, and the file holds the same bytes segment_file_shift
 * further on.
 */
#include "tests/support/payload_builder.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "boot/image/payload_pack.h"
#include "boot/runtime/elf64.h"
#include "boot/runtime/extract.h"
#include "tests/fake/fake_payload.h"

namespace boot::test {

namespace {

// A small deterministic generator (xorshift32).
struct generator {
  u32 state;
  // Xorshift never leaves a zero state, so a zero seed is replaced by a nonzero constant.
  explicit generator(u32 seed) : state(seed != 0 ? seed : 0x9e3779b9u) {}
  u32 next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
};

// Bytes that compress somewhat like code: short repeats of earlier bytes
// mixed with bytes from a narrow alphabet and a few arbitrary ones.
void fill_content(u8* p, size_t n, generator& g) {
  // Every byte depends on the order of draws from `g`, so changing a branch or a draw changes all
  // content after it.
  size_t i = 0;
  while (i < n) {
    u32 r = g.next();
    if ((r & 3) == 0 && i >= 64) {
      // The distance runs from 1 to at most 4096 and never reaches before the buffer's start.
      size_t distance = 1 + (r >> 8) % std::min<size_t>(i, 4096);
      size_t length = std::min<size_t>(4 + ((r >> 2) & 31), n - i);
      // Copying forward one byte at a time lets a repeat overlap itself: distance 1 and length 10
      // write the preceding byte ten times.
      for (size_t k = 0; k < length; ++k, ++i) p[i] = p[i - distance];
    } else if ((r & 7) == 1) {
      p[i++] = static_cast<u8>(r >> 24);
    } else {
      p[i++] = static_cast<u8>((r >> 16) & 0x3f);
    }
  }
}

// Finds the segment whose file bytes hold all `width` bytes at `offset`, or null. The width is
// compared with the file size first, so the subtraction cannot wrap. With destination 0x200000,
// 0x1000 file bytes and width 8, the last accepted offset is 0x200ff8. Zero-initialised tails do
// not count, since the file has no bytes there to patch.
const synthetic_segment* segment_holding(const synthetic_kernel& kernel, u64 offset, u64 width) {
  for (const synthetic_segment& s : kernel.segments)
    if (offset >= s.destination && width <= s.file_bytes &&
        offset - s.destination <= s.file_bytes - width)
      return &s;
  return nullptr;
}

// Rejects descriptions that the builders below could not lay out; they rely on ascending segments
// and on sites that never share a byte.
void check_description(const synthetic_kernel& kernel) {
  if (kernel.segments.empty()) throw std::invalid_argument("a kernel needs a LOAD segment");
  for (size_t i = 0; i < kernel.segments.size(); ++i) {
    const synthetic_segment& s = kernel.segments[i];
    if (s.memory_bytes < s.file_bytes)
      throw std::invalid_argument("segment memory size below its file size");
    if (i > 0) {
      const synthetic_segment& before = kernel.segments[i - 1];
      // The comparison uses the memory size, so a segment may not start inside the
      // zero-initialised tail of the one before it.
      if (s.destination < before.destination + before.memory_bytes)
        throw std::invalid_argument("segments must ascend without overlapping");
    }
  }
  std::vector<std::pair<u64, u64>> sites;  // offset, width
  for (u64 s : kernel.sites64) sites.emplace_back(s, 8);
  for (u64 s : kernel.sites32) sites.emplace_back(s, 4);
  for (auto [offset, width] : sites)
    if (segment_holding(kernel, offset, width) == nullptr)
      throw std::invalid_argument("relocation site outside the segments' file bytes");
  // Once sorted by offset, only neighbours need comparing. An 8-byte site at 0x200 clashes with
  // one at 0x204 but not with one at 0x208, and a duplicate clashes with itself.
  std::sort(sites.begin(), sites.end());
  for (size_t i = 1; i < sites.size(); ++i)
    if (sites[i].first < sites[i - 1].first + sites[i - 1].second)
      throw std::invalid_argument("relocation sites overlap");
}

template <typename T>
void put(std::vector<u8>& file, u64 offset, const T& value) {
  // Copies bytes because `offset` need not be aligned for T. The vector must already reach past
  // the value; nothing grows here.
  std::memcpy(file.data() + offset, &value, sizeof value);
}

}  // namespace

// Describes a code segment at offset 0 and a data segment at the next aligned boundary, then
// scatters relocation sites over both. The sites have their own generator, so drawing more of them
// does not disturb the segment contents.
synthetic_kernel default_synthetic_kernel(u64 code_bytes, u64 data_bytes, u32 seed) {
  synthetic_kernel k;
  k.seed = seed;
  synthetic_segment code;
  code.destination = 0;
  code.file_bytes = code_bytes;
  code.memory_bytes = code_bytes;
  code.flags = segment_readable | segment_executable;
  synthetic_segment data;
  // The outer maximum keeps data one alignment unit up even when there is no code.
  data.destination = std::max<u64>(align_up(code_bytes, segment_alignment), segment_alignment);
  data.file_bytes = data_bytes;
  data.memory_bytes = data_bytes + 0x80000;  // zero-initialised tail
  data.flags = segment_readable | segment_writable;
  k.segments = {code, data};

  // The entry is the middle of the code rounded down to 16 bytes, and the init text is the page
  // around it: 0x12345 code bytes give entry 0x91a0 and init text at 0x9000.
  k.entry_offset = (code_bytes / 2) & ~u64{0xf};
  k.text_span = align_up(code_bytes, segment_alignment);
  k.init_text_offset = k.entry_offset & ~u64{0xfff};
  k.init_text_span = 0x1000;
  k.relocation_bound = data.destination + data.file_bytes;

  // Sites on a grid of 1 KiB cells: 32-bit ones (unaligned) in the lower
  // half of a cell, 64-bit ones (8-byte aligned) in the upper half.
  generator g(seed * 2654435761u + 1);
  auto grid = [&](const synthetic_segment& s, u64 every32, u64 every64) {
    // Only whole cells get sites, so a site never runs past the segment's file bytes. Cells are
    // visited in ascending order, which keeps both lists sorted, as the use of front() and back()
    // below needs.
    for (u64 cell = 0; cell + 0x400 <= s.file_bytes; cell += 0x400) {
      u64 index = cell / 0x400;
      // The offset in the cell is at most 0x1ef, so the four bytes end before the upper half
      // begins at 0x200.
      if (index % every32 == 0) k.sites32.push_back(s.destination + cell + g.next() % 0x1f0);
      if (index % every64 == 0)
        k.sites64.push_back(s.destination + cell + 0x200 + (g.next() % 0x3f) * 8);
    }
  };
  // Code gets a 32-bit site in every cell and a 64-bit one in every sixteenth; data gets a 64-bit
  // site in every cell and a 32-bit one in every fourth.
  grid(code, 1, 16);
  grid(data, 4, 1);
  // The kernel's first byte and the last 8 bytes of its last segment.
  if (!k.sites32.empty() && k.sites32.front() != 0) {
    // A first site at 1, 2 or 3 would overlap a new one at 0, so it is moved there instead.
    if (k.sites32.front() < 4)
      k.sites32.front() = 0;
    else
      k.sites32.insert(k.sites32.begin(), 0);
  }
  if (data.file_bytes >= 0x400) {
    u64 last = data.destination + data.file_bytes - 8;
    // Grid sites end at 0x3f8 in their cell at the latest, which leaves the final 8 bytes free for
    // this one.
    if (k.sites64.empty() || k.sites64.back() + 8 <= last) k.sites64.push_back(last);
  }
  return k;
}

u64 kernel_run_size(const synthetic_kernel& kernel) {
  u64 end = 0;
  // Memory sizes count here, so the result includes zero-initialised tails; without segments it is
  // 0.
  for (const synthetic_segment& s : kernel.segments) end = std::max(end, s.destination + s.memory_bytes);
  return end;
}

u64 file_offset_of(const synthetic_kernel& kernel, u64 offset) {
  // An offset in a zero-initialised tail is refused, as it has no place in the file.
  const synthetic_segment* s = segment_holding(kernel, offset, 1);
  if (s == nullptr) throw std::invalid_argument("offset outside the segments' file bytes");
  return offset + segment_file_shift;
}

// Lays the file out in the order ELF header, program headers, note, segments, section names,
// section headers. All offsets are settled first, then the file is allocated zeroed at its final
// size and filled in, so gaps stay zero.
std::vector<u8> build_kernel_elf(const synthetic_kernel& kernel, kernel_file_layout* layout_out) {
  check_description(kernel);
  const size_t loads = kernel.segments.size();
  kernel_file_layout layout;
  layout.program_headers = sizeof(elf64_header);
  layout.note = layout.program_headers + (loads + 1) * sizeof(elf64_program_header);
  static const char note_name[] = "Zelno";  // 6 bytes with the NUL, padded to 8
  // Three 4-byte header words, the padded name and a 4-byte descriptor, 24 bytes in all.
  const u64 note_bytes = 12 + 8 + 4;
  for (const synthetic_segment& s : kernel.segments)
    layout.segment_offsets.push_back(s.destination + segment_file_shift);
  // Checking the first segment is enough, because the later ones lie further on.
  if (layout.note + note_bytes > layout.segment_offsets.front())
    throw std::invalid_argument("headers overlap the first segment");
  const synthetic_segment& last = kernel.segments.back();
  const u64 segments_end = layout.segment_offsets.back() + last.file_bytes;

  // Section names and headers: per segment its bytes and, when it has a
  // zero-initialised tail, a NOBITS section; then the notes and the names.
  std::string names(1, '\0');
  std::vector<elf64_section_header> sections(1, elf64_section_header{});
  // Returns where the name starts in the table. Offset 0 is the empty name, so ".text" gets 1 and
  // the next name gets 7.
  auto name = [&](const std::string& text) {
    u32 at = static_cast<u32>(names.size());
    names += text;
    names += '\0';
    return at;
  };
  for (size_t i = 0; i < loads; ++i) {
    const synthetic_segment& s = kernel.segments[i];
    std::string base = i == 0 ? ".text" : i == 1 ? ".data" : ".load" + std::to_string(i);
    elf64_section_header h{};
    h.sh_name = name(base);
    h.sh_type = elf_section_progbits;
    h.sh_flags = elf_section_flag_alloc |
                 ((s.flags & segment_executable) ? elf_section_flag_execute : 0) |
                 ((s.flags & segment_writable) ? elf_section_flag_write : 0);
    h.sh_addr = kernel_virtual_link_address + s.destination;
    h.sh_offset = layout.segment_offsets[i];
    h.sh_size = s.file_bytes;
    h.sh_addralign = 0x1000;
    sections.push_back(h);
    if (s.memory_bytes > s.file_bytes) {
      elf64_section_header b = h;
      b.sh_name = name(i == 1 ? ".bss" : ".bss" + std::to_string(i));
      b.sh_type = elf_section_nobits;
      b.sh_flags = elf_section_flag_alloc | elf_section_flag_write;
      b.sh_addr = h.sh_addr + s.file_bytes;
      b.sh_offset = h.sh_offset + s.file_bytes;
      b.sh_size = s.memory_bytes - s.file_bytes;
      sections.push_back(b);
    }
  }
  elf64_section_header note{};
  note.sh_name = name(".notes");
  note.sh_type = elf_section_note;
  note.sh_flags = elf_section_flag_alloc;
  note.sh_offset = layout.note;
  note.sh_size = note_bytes;
  note.sh_addralign = 4;
  sections.push_back(note);
  elf64_section_header strings{};
  // The last name must be added before the table's size is taken two lines below, or the table
  // would be cut short.
  strings.sh_name = name(".shstrtab");
  strings.sh_type = elf_section_strtab;
  strings.sh_offset = segments_end;
  strings.sh_size = names.size();
  strings.sh_addralign = 1;
  sections.push_back(strings);

  layout.section_headers = align_up(segments_end + names.size(), 8);
  layout.file_bytes = layout.section_headers + sections.size() * sizeof(elf64_section_header);

  std::vector<u8> file(layout.file_bytes, 0);
  elf64_header header{};
  std::memcpy(header.e_ident, elf_magic, sizeof elf_magic);
  header.e_ident[elf_ident_class] = elf_class_64;
  header.e_ident[elf_ident_data] = elf_data_little_endian;
  header.e_ident[elf_ident_version] = elf_version_current;
  header.e_type = elf_type_executable;
  header.e_machine = elf_machine_x86_64;
  header.e_version = elf_version_current;
  // The entry point is based on the physical link address, like p_paddr; p_vaddr and the section
  // addresses use the virtual one.
  header.e_entry = kernel_link_address + kernel.entry_offset;
  header.e_phoff = layout.program_headers;
  header.e_shoff = layout.section_headers;
  header.e_ehsize = sizeof(elf64_header);
  header.e_phentsize = sizeof(elf64_program_header);
  // One more than the LOAD segments, for the note's header, which is written after them.
  header.e_phnum = static_cast<u16>(loads + 1);
  header.e_shentsize = sizeof(elf64_section_header);
  header.e_shnum = static_cast<u16>(sections.size());
  // The names' section was pushed last, so its index is the count less one.
  header.e_shstrndx = static_cast<u16>(sections.size() - 1);
  put(file, 0, header);

  for (size_t i = 0; i < loads; ++i) {
    const synthetic_segment& s = kernel.segments[i];
    elf64_program_header p{};
    p.p_type = elf_segment_load;
    p.p_flags = s.flags;
    p.p_offset = layout.segment_offsets[i];
    p.p_vaddr = kernel_virtual_link_address + s.destination;
    p.p_paddr = kernel_link_address + s.destination;
    p.p_filesz = s.file_bytes;
    p.p_memsz = s.memory_bytes;
    p.p_align = s.align;
    put(file, layout.program_headers + i * sizeof p, p);
  }
  elf64_program_header n{};
  n.p_type = elf_segment_note;
  n.p_flags = segment_readable;
  n.p_offset = layout.note;
  n.p_filesz = note_bytes;
  n.p_memsz = note_bytes;
  n.p_align = 4;
  put(file, layout.program_headers + loads * sizeof n, n);

  // Name length 6, descriptor length 4 and type 1, then the name at 12. The descriptor goes at 20,
  // after the name's padding, and holds the seed.
  put(file, layout.note + 0, u32{sizeof note_name});
  put(file, layout.note + 4, u32{4});
  put(file, layout.note + 8, u32{1});
  std::memcpy(file.data() + layout.note + 12, note_name, sizeof note_name);
  put(file, layout.note + 20, u32{kernel.seed});

  // One generator serves the contents, then the 64-bit sites, then the 32-bit ones. The sites must
  // come after the filling, which would otherwise overwrite them.
  generator g(kernel.seed);
  for (size_t i = 0; i < loads; ++i)
    fill_content(file.data() + layout.segment_offsets[i], kernel.segments[i].file_bytes, g);
  // Each site holds the link-time virtual address of some byte of the kernel.
  const u64 run = std::max<u64>(kernel_run_size(kernel), 1);
  for (u64 site : kernel.sites64)
    put(file, site + segment_file_shift, u64{kernel_virtual_link_address + g.next() % run});
  for (u64 site : kernel.sites32)
    put(file, site + segment_file_shift,
        static_cast<u32>(kernel_virtual_link_address + g.next() % run));

  std::memcpy(file.data() + segments_end, names.data(), names.size());
  for (size_t i = 0; i < sections.size(); ++i)
    put(file, layout.section_headers + i * sizeof(elf64_section_header), sections[i]);

  if (layout_out != nullptr) *layout_out = layout;
  return file;
}

// Writes a zero word, the 64-bit sites, another zero word and the 32-bit sites, all as
// little-endian 32-bit words. Each entry is the low half of the site's virtual link address. One
// site of each kind gives 16 bytes; two empty lists still give the 8 bytes of zeros.
std::vector<u8> build_relocation_list(const std::vector<u64>& sites64,
                                      const std::vector<u64>& sites32) {
  std::vector<u8> list;
  auto word = [&](u32 value) {
    for (int i = 0; i < 4; ++i) list.push_back(static_cast<u8>(value >> (8 * i)));
  };
  auto entry = [&](u64 site) { word(static_cast<u32>(kernel_virtual_link_address + site)); };
  word(0);
  for (u64 s : sites64) entry(s);
  word(0);
  for (u64 s : sites32) entry(s);
  return list;
}

// The list follows the ELF file directly, with no padding. `layout` describes the ELF part alone,
// so its file_bytes is where the list starts.
std::vector<u8> build_unpacked_kernel(const synthetic_kernel& kernel, kernel_file_layout* layout) {
  std::vector<u8> data = build_kernel_elf(kernel, layout);
  std::vector<u8> list = build_relocation_list(kernel.sites64, kernel.sites32);
  data.insert(data.end(), list.begin(), list.end());
  return data;
}

std::vector<u8> pack_payload(const std::vector<u8>& unpacked, int level, int window_log) {
  return image::pack_payload(unpacked, level, window_log);
}

size_t frame_bytes(const std::vector<u8>& packed) {
  if (packed.size() < 4) throw std::invalid_argument("no payload");
  // The last four bytes of a packed payload lie outside the frame, so they are kept from zstd
  // here.
  size_t frame = ZSTD_findFrameCompressedSize(packed.data(), packed.size() - 4);
  if (ZSTD_isError(frame)) throw std::runtime_error("payload holds no valid frame");
  return frame;
}

std::vector<u8> expected_output(const synthetic_kernel& kernel, const std::vector<u8>& unpacked,
                                u64 delta) {
  // Starting from the whole unpacked image keeps the bytes that no segment covers, such as the
  // leftover list, as they were.
  std::vector<u8> out = unpacked;
  // Each segment moves down by segment_file_shift, possibly onto its own old place, hence memmove.
  // Ascending order matters: a segment's new end never passes the next one's destination, so that
  // one's bytes are still intact when their turn comes.
  for (const synthetic_segment& s : kernel.segments)
    std::memmove(out.data() + s.destination, out.data() + s.destination + segment_file_shift,
                 s.file_bytes);
  if (delta == 0) return out;
  // The segments are in place by now, so a site's offset indexes the output directly. The sum
  // wraps at 32 bits: 0x81000010 with a delta of 0x200000 becomes 0x81200010.
  for (u64 site : kernel.sites32) {
    u32 v;
    std::memcpy(&v, out.data() + site, 4);
    v += static_cast<u32>(delta);
    std::memcpy(out.data() + site, &v, 4);
  }
  for (u64 site : kernel.sites64) {
    u64 v;
    std::memcpy(&v, out.data() + site, 8);
    v += delta;
    std::memcpy(out.data() + site, &v, 8);
  }
  return out;
}

payload_constants describe_kernel(const synthetic_kernel& kernel) {
  // The packed-payload fields stay zero here; the payload_area constructor sets them in its own
  // copy.
  payload_constants c{};
  c.kernel_run_size = kernel_run_size(kernel);
  c.kernel_text_span = kernel.text_span;
  c.kernel_init_text_offset = kernel.init_text_offset;
  c.kernel_init_text_span = kernel.init_text_span;
  c.kernel_relocation_bound = kernel.relocation_bound;
  return c;
}

// ---------------------------------------------------------------------------

payload_area::payload_area(const std::vector<u8>& packed, u32 unpacked_bytes,
                           const payload_constants& kernel, area_layout layout)
    : constants_(kernel) {
  if (packed.size() < 4 || packed.size() > 0xffffffffu)
    throw std::invalid_argument("packed payload size");
  // The frame is all but the last four bytes, the same split as in frame_bytes.
  const size_t frame = packed.size() - 4;
  // The area must hold both the raw decompressed image and the kernel at its full run size,
  // whichever is larger.
  u64 needed = std::max<u64>(unpacked_bytes, kernel.kernel_run_size);
  u64 packed_at = 0;
  if (layout == area_layout::in_place) {
    // zstd decompresses in place when the frame ends this far beyond the
    // end of the output; without the library's own figure, take one block
    // of the largest size, the block headers and the frame's header and
    // checksum, and as much again.
#ifdef ZSTD_DECOMPRESSION_MARGIN
    size_t margin = ZSTD_decompressionMargin(packed.data(), frame);
    if (ZSTD_isError(margin)) throw std::runtime_error("payload holds no valid frame");
#else
    // For 300000 unpacked bytes the last term counts three blocks of at most 128 KiB, so 9 bytes
    // of block headers.
    size_t margin = 2 * (ZSTD_FRAMEHEADERSIZE_MAX + 4 + ZSTD_BLOCKSIZE_MAX +
                         3 * ((unpacked_bytes + ZSTD_BLOCKSIZE_MAX - 1) / ZSTD_BLOCKSIZE_MAX));
#endif
    margin_ = margin;
    u64 frame_end = u64{unpacked_bytes} + margin;
    // Checked before the subtraction below, which would wrap if the frame did not fit.
    if (frame > frame_end) throw std::runtime_error("frame larger than the in-place area");
    // The frame is pushed up against frame_end. With 0x10000 unpacked bytes, a margin of 0x100 and
    // a frame of 0x4000, it starts at 0xc100 and ends at 0x10100; the four bytes after it make the
    // area at least 0x10104.
    packed_at = frame_end - frame;
    needed = std::max<u64>(needed, frame_end + 4);
  }
  // aligned_alloc wants a size that is a multiple of the alignment, and the minimum of 1 keeps it
  // from being zero.
  area_bytes_ = align_up(std::max<u64>(needed, 1), segment_alignment);
  area_ = static_cast<u8*>(std::aligned_alloc(segment_alignment, area_bytes_));
  if (area_ == nullptr) throw std::bad_alloc();
  // Whatever the extraction leaves untouched is recognisable.
  std::memset(area_, 0xcc, area_bytes_);
  if (layout == area_layout::in_place) {
    packed_ = area_ + packed_at;
    std::memcpy(packed_, packed.data(), packed.size());
  } else {
    // The area keeps its own copy, so the caller's vector may go away.
    separate_packed_ = packed;
    packed_ = separate_packed_.data();
  }
  // These three replace whatever `kernel` held in them; the other constants stay as passed in.
  constants_.packed_kernel = packed_;
  constants_.packed_kernel_size = static_cast<u32>(packed.size());
  constants_.unpacked_kernel_size = unpacked_bytes;
}

payload_area::~payload_area() { std::free(area_); }

// Nulling the source's area leaves its destructor nothing to free. The pointer inside constants_
// is copied as it is and stays good for the same reason as packed_.
payload_area::payload_area(payload_area&& other) noexcept
    : area_(std::exchange(other.area_, nullptr)),
      area_bytes_(std::exchange(other.area_bytes_, 0)),
      separate_packed_(std::move(other.separate_packed_)),
      packed_(std::exchange(other.packed_, nullptr)),
      margin_(other.margin_),
      constants_(other.constants_) {
  // A vector's buffer survives the move, so packed_ stays valid.
}

payload_area& payload_area::operator=(payload_area&& other) noexcept {
  // Without this test, self-assignment would free the area and then keep nothing.
  if (this != &other) {
    // The old area goes first, since its pointer is overwritten next.
    std::free(area_);
    area_ = std::exchange(other.area_, nullptr);
    area_bytes_ = std::exchange(other.area_bytes_, 0);
    separate_packed_ = std::move(other.separate_packed_);
    packed_ = std::exchange(other.packed_, nullptr);
    margin_ = other.margin_;
    constants_ = other.constants_;
  }
  return *this;
}

u64 payload_area::output() const { return ptr_to_phys(area_); }

// The published constants point at packed bytes this object owns, so it, or the object it is moved
// into, must outlive their use. Nothing withdraws them on destruction, and a later install
// replaces them.
void payload_area::install() const { fake::payload = constants_; }

}  // namespace boot::test
