/*
 * Builds ZIP archives in memory and writes them to disk. Each entry is compressed in one call,
 * then appended to the output as local header, name and packed bytes, while a matching directory
 * record gathers in a second string. That string follows the last entry, and the end record closes
 * the archive with its size and offset. Sizes and offsets are 32-bit and the entry count is
 * 16-bit, with no ZIP64 records, so fixtures must stay within those ranges.
 */
#pragma once
// A small ZIP writer for test fixtures: stored, deflate, bzip2 and zstd
// entries, and directory records that may lie about an entry's size (the
// shape of a zip bomb), also differently in the local header and the directory.
#include <bzlib.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_zip {

enum class Method : std::uint16_t { Store = 0, Deflate = 8, Bzip2 = 12, Zstd = 93 };

struct Entry {
  Entry(std::string n, std::string d, Method m = Method::Deflate, std::optional<std::uint32_t> size = std::nullopt)
      : name(std::move(n)), data(std::move(d)), method(m), declared_size(size) {}
  std::string name;
  std::string data;
  Method method = Method::Deflate;
  // Goes into both headers unless local_size is set. With 1000 bytes of data and 10 here, both
  // headers say 10; setting local_size to 1000 as well leaves 10 in the directory only.
  std::optional<std::uint32_t> declared_size;  // written instead of the true size
  // The constructor does not take this one, so assign it on the finished Entry.
  std::optional<std::uint32_t> local_size;     // the local header's size, when it differs from the directory's
};

inline std::string compress(const std::string& data, Method method) {
  switch (method) {
    case Method::Store:
      return data;
    case Method::Deflate: {
      z_stream zs{};
      // Negative window bits give a raw deflate stream without the zlib header and trailer, which
      // is the form ZIP stores.
      if (deflateInit2(&zs, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflate");
      // The single Z_FINISH call below must end the stream, so the buffer has to hold the worst
      // case up front.
      std::string out(deflateBound(&zs, data.size()) + 16, '\0');
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
      zs.avail_in = static_cast<uInt>(data.size());
      zs.next_out = reinterpret_cast<Bytef*>(out.data());
      zs.avail_out = static_cast<uInt>(out.size());
      if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
      out.resize(zs.total_out);
      deflateEnd(&zs);
      return out;
    }
    case Method::Bzip2: {
      // Incompressible input grows under bzip2, hence the margin. The call takes len as the
      // capacity and leaves the packed length in it.
      unsigned int len = static_cast<unsigned int>(data.size() * 1.02 + 600);
      std::string out(len, '\0');
      if (BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.data()),
                                   static_cast<unsigned int>(data.size()), 9, 0, 0) != BZ_OK)
        throw std::runtime_error("bzip2");
      out.resize(len);
      return out;
    }
    case Method::Zstd: {
      std::string out(ZSTD_compressBound(data.size()), '\0');
      const size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
      if (ZSTD_isError(n)) throw std::runtime_error("zstd");
      out.resize(n);
      return out;
    }
  }
  // Reached only by a Method value outside the enumerators; the data then stays raw, though build
  // still writes that number as the method.
  return data;
}

// ZIP fields are little-endian, so the low byte goes first: 0x0800 becomes 00 08.
inline void put16(std::string& s, std::uint16_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>(v >> 8));
}
inline void put32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

inline std::string build(const std::vector<Entry>& entries) {
  std::string out, central;
  for (const auto& e : entries) {
    // A trailing slash marks a directory; it is stored whatever method the entry asks for.
    const bool dir = !e.name.empty() && e.name.back() == '/';
    const Method method = dir ? Method::Store : e.method;
    const std::string packed = compress(e.data, method);
    // The checksum and the packed size stay true even when the declared size lies, so only the
    // uncompressed size is false.
    const std::uint32_t crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    const std::uint32_t usize = e.declared_size.value_or(static_cast<std::uint32_t>(e.data.size()));
    const std::uint16_t version = method == Method::Zstd ? 63 : method == Method::Bzip2 ? 46 : 20;
    // Taken before the local header is appended, since the directory record must point at that
    // header's first byte.
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    put32(out, 0x04034b50);
    put16(out, version);
    put16(out, 0x0800);  // UTF-8 names
    put16(out, static_cast<std::uint16_t>(method));
    put16(out, 0);
    // DOS date with month 1 and day 1 of year zero (1 << 5 | 1); a plain 0 would not be a valid
    // date.
    put16(out, 0x21);
    put32(out, crc);
    put32(out, static_cast<std::uint32_t>(packed.size()));
    put32(out, e.local_size.value_or(usize));
    put16(out, static_cast<std::uint16_t>(e.name.size()));
    put16(out, 0);
    out += e.name;
    out += packed;

    put32(central, 0x02014b50);
    // The high byte 3 names Unix as the host, which makes readers take the upper half of the
    // external attributes below as a Unix mode.
    put16(central, 0x0300 | version);
    put16(central, version);
    put16(central, 0x0800);
    put16(central, static_cast<std::uint16_t>(method));
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, static_cast<std::uint32_t>(packed.size()));
    put32(central, usize);
    put16(central, static_cast<std::uint16_t>(e.name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    // The upper half is the mode, 040755 for a directory or 0100644 for a regular file; the low
    // 0x10 is the DOS directory flag.
    put32(central, dir ? 0x41ed0010u : 0x81a40000u);
    put32(central, offset);
    central += e.name;
  }
  const std::uint32_t cd_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint16_t>(entries.size()));
  put16(out, static_cast<std::uint16_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, cd_offset);
  put16(out, 0);
  return out;
}

inline void write(const std::filesystem::path& path, const std::vector<Entry>& entries) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  const std::string bytes = build(entries);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A workbook of a few kilobytes whose one shared string of 1 MB fills 80
// cells: 80 MB of table, past the extraction cap.
inline void write_fan_out_workbook(const std::filesystem::path& path) {
  std::string sheet = R"(<worksheet xmlns="main"><sheetData>)";
  for (int row = 1; row <= 80; ++row) {
    const std::string r = std::to_string(row);
    // Every cell refers to shared string 0, so the text is stored once and multiplies only when a
    // reader resolves the cells. The sizes in the ZIP headers are true and give no hint of it.
    sheet += "<row r=\"" + r + "\"><c r=\"A" + r + "\" t=\"s\"><v>0</v></c></row>";
  }
  sheet += "</sheetData></worksheet>";
  write(path, {{"xl/workbook.xml", R"(<workbook xmlns="main" xmlns:r="rel"><sheets>)"
                                   R"(<sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
               {"xl/_rels/workbook.xml.rels",
                R"(<Relationships><Relationship Id="rId1" Target="worksheets/sheet1.xml"/></Relationships>)"},
               {"xl/sharedStrings.xml", "<sst><si><t>" + std::string(1'000'000, 's') + "</t></si></sst>"},
               {"xl/worksheets/sheet1.xml", sheet}});
}

}  // namespace test_zip
