/*
 * Turns DOCX, ODT, ODP, PPTX and EPUB files, which are all ZIP containers of markup, into plain
 * text. An extractor opens the container, finds the parts that hold text, reads them under size
 * limits and converts them. DOCX and PPTX parts are streamed through XmlTextStream, while
 * OpenDocument and EPUB parts are read whole first. The archive keeps the state of the limit for
 * the whole file, so over_cap() has to be asked after a read and before its result is used:
 * passing that limit fails the file, whereas one unreadable part usually costs just its own text.
 */
#include "ingestion/formats/office_extract.hpp"

#include <libxml/xmlreader.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>
#include <span>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "ingestion/formats/extraction_utils.hpp"
#include "ingestion/formats/html_text.hpp"
#include "ingestion/formats/xml_reader.hpp"
#include "ingestion/formats/xml_text.hpp"
#include "ingestion/formats/zip_container.hpp"
#include "util/console.hpp"
#include "util/system_error.hpp"
#include "vault/regular_file.hpp"
#include "util/text.hpp"

namespace ingestion {

namespace {

vault::IngestionError extraction_error(const std::filesystem::path& path, std::string message) {
  return vault::IngestionError::extraction(path.string(), std::move(message));
}

// Opens the file (a system error gets `open_message`) and then its ZIP
// directory (a reader error gets `zip_message`).
vault::IngestionResult<ZipArchive> open_container(const std::filesystem::path& path, std::string_view open_message,
                                           std::string_view zip_message) {
  // Opened once just to tell a file that cannot be opened from one that is not a valid ZIP; the
  // two get different messages. The probe is gone before the archive opens the path again.
  if (auto probe = vault::open_regular_file(path.string()); !probe)
    return std::unexpected(extraction_error(path, fmt::format("{}{}", open_message, probe.error().text)));
  auto archive = ZipArchive::open(path);
  if (!archive) return std::unexpected(extraction_error(path, fmt::format("{}{}", zip_message, archive.error())));
  return std::move(*archive);
}

// The group of a slide-deck part and its label in the text.
int pptx_class(std::string_view name) {
  // The number is the group's rank in the output: slides, notes, layouts, masters, then the rest,
  // such as diagram data.
  if (name.find("/slides/slide") != std::string_view::npos) return 0;
  if (name.find("/notesSlides/") != std::string_view::npos) return 1;
  if (name.find("/slideLayouts/") != std::string_view::npos) return 2;
  if (name.find("/slideMasters/") != std::string_view::npos) return 3;
  return 4;
}

std::string_view pptx_label(std::string_view name) {
  if (name.find("/slides/slide") != std::string_view::npos) return "Slide";
  if (name.find("/notesSlides/") != std::string_view::npos) return "Notes";
  return "Part";
}

bool is_pptx_text_part(std::string_view name) {
  // Relationship parts sit in "_rels" folders beside the slides and hold links, not text.
  if (!name.ends_with(".xml") || name.find("/_rels/") != std::string_view::npos) return false;
  for (std::string_view prefix : {"ppt/slides/slide", "ppt/notesSlides/notesSlide", "ppt/slideLayouts/slideLayout",
                                  "ppt/slideMasters/slideMaster", "ppt/diagrams/data"})
    if (name.starts_with(prefix)) return true;
  return false;
}

}  // namespace

void sort_pptx_parts(std::vector<std::string>& names) {
  // Compares by group and then by number, so slide2 comes before slide10, which plain string order
  // would reverse. Parts of group 4 all count as 0, and the stable sort leaves them in the order
  // they had.
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    const int ca = pptx_class(a), cb = pptx_class(b);
    if (ca != cb) return ca < cb;
    const std::uint64_t na = ca == 4 ? 0 : number_in_name(a);
    const std::uint64_t nb = cb == 4 ? 0 : number_in_name(b);
    return na < nb;
  });
}

namespace {

// Word documents and OpenDocument text: one XML entry turned into text.
struct SingleEntryFormat {
  std::string_view label;        // DOCX, ODT
  std::string_view entry;        // word/document.xml, content.xml
  std::string_view reader_line;  // first console line, before the path
  // Turns the whole entry into text; none: the text runs, read as the entry
  // inflates.
  std::string (*to_text)(std::string_view xml);
};

// The text of a part whose text runs are read as it inflates: only the text
// is ever held, never the part. None, with a warning, when the part could not
// be read in full; what it gave is then dropped.
std::optional<std::string> stream_part_text(const ZipArchive& archive, std::size_t index, std::string_view name) {
  XmlTextStream stream;
  const bool read = stream_zip_entry_text(archive, index, name, [&](std::string_view piece) { return stream.feed(piece); });
  // finish() is called even after a failed read, but its text is then thrown away: a part is used
  // in full or not at all.
  std::string text = stream.finish();
  if (!read) return std::nullopt;
  return text;
}

// The shared path for DOCX and ODT. Whether `to_text` is set decides if the entry is streamed or
// loaded whole. A missing entry is an error here, while an entry that is found but cannot be read
// gives a warning and empty content.
vault::IngestionResult<std::string> extract_single_entry(const std::filesystem::path& path, const SingleEntryFormat& f) {
  util::console::out(fmt::format("{}{}", f.reader_line, path.string()));
  auto archive = open_container(path, fmt::format("Cannot open {} file: ", f.label),
                                fmt::format("Invalid {} zip archive: ", f.label));
  if (!archive) return std::unexpected(archive.error());
  const auto index = archive->find(f.entry);
  if (!index)
    return std::unexpected(
        extraction_error(path, fmt::format("Missing {} inside {}: entry not found in archive", f.entry, f.label)));
  const auto degraded = [&] {
    util::console::err(fmt::format("Warning: {} {} degraded to empty content — {} exceeded the extraction size cap",
                                   f.label, path.string(), f.entry));
  };
  if (!f.to_text) {
    auto text = stream_part_text(*archive, *index, f.entry);
    // Asked before looking at `text`, because a read stopped by the limit for the whole file also
    // comes back empty and would otherwise pass as a degraded document.
    if (archive->over_cap()) return std::unexpected(over_extraction_cap(path));
    if (!text) {
      degraded();
      return std::string();
    }
    return std::move(*text);
  }
  auto xml = read_zip_entry_capped(*archive, *index, f.entry);
  if (archive->over_cap()) return std::unexpected(over_extraction_cap(path));
  if (!xml) {
    degraded();
    // Puts an empty string in place, so the conversion below still has an input to work on.
    xml.emplace();
  }
  return f.to_text(*xml);
}

}  // namespace

vault::IngestionResult<std::string> extract_docx(const std::filesystem::path& path) {
  return extract_single_entry(path, {"DOCX", "word/document.xml",
                                     "Extracting DOCX file with libarchive and the libxml2 pull reader: ", nullptr});
}

// OpenDocument bodies keep their text in paragraphs and headings, not in "t"
// elements, so they get their own collector.
vault::IngestionResult<std::string> extract_odt(const std::filesystem::path& path) {
  return extract_single_entry(
      path, {"ODT", "content.xml", "Extracting ODT file: ", [](std::string_view xml) { return extract_odf_text(xml); }});
}

vault::IngestionResult<std::string> extract_odp(const std::filesystem::path& path) {
  util::console::out("Extracting ODP file: " + path.string());
  auto archive = open_container(path, "Cannot open ODP file: ", "Invalid ODP zip archive: ");
  if (!archive) return std::unexpected(archive.error());
  const auto index = archive->find("content.xml");
  // A presentation without content.xml counts as empty, unlike an ODT file, where the missing
  // entry is an error.
  if (!index) return std::string();
  auto xml = read_zip_entry_capped(*archive, *index, "content.xml");
  if (archive->over_cap()) return std::unexpected(over_extraction_cap(path));
  if (!xml) {
    util::console::err(
        fmt::format("Warning: ODP {}: skipped content.xml — exceeded the extraction size cap", path.string()));
    return std::string();
  }
  return extract_odf_text(*xml);
}

// Collects part names first and reads them afterwards, so the text follows slide numbers and not
// the order of entries in the archive. Each part that gives text is prefixed with its label.
vault::IngestionResult<std::string> extract_pptx(const std::filesystem::path& path) {
  util::console::out("Extracting PPTX slide by slide with libarchive and the libxml2 pull reader: " + path.string());
  auto archive = open_container(path, "Cannot open PPTX file: ", "Invalid PPTX zip archive: ");
  if (!archive) return std::unexpected(archive.error());

  std::vector<std::string> parts;
  for (const auto& entry : archive->entries())
    if (is_pptx_text_part(entry.name)) parts.push_back(entry.name);
  if (parts.empty()) {
    util::console::err(
        fmt::format("No slide XML found in PPTX {}; scanning all ppt/*.xml entries", path.string()));
    // Names gathered here stay in archive order; only the regular selection is sorted.
    for (const auto& entry : archive->entries())
      if (entry.name.starts_with("ppt/") && entry.name.ends_with(".xml") &&
          entry.name.find("/_rels/") == std::string::npos)
        parts.push_back(entry.name);
  } else {
    sort_pptx_parts(parts);
  }

  std::string text;
  for (const auto& part : parts) {
    const auto index = archive->find(part);
    if (!index) continue;
    const auto part_text = stream_part_text(*archive, *index, part);
    // Passing the limit for the whole file ends the deck with an error, but a part that fails on
    // its own is skipped and the other slides are kept.
    if (archive->over_cap()) return std::unexpected(over_extraction_cap(path));
    if (!part_text) continue;
    const std::string_view trimmed = util::trim(*part_text);
    // A blank part leaves no label behind. One with the text "Welcome" in ppt/slides/slide1.xml
    // adds " [Slide] Welcome " and a line break.
    if (trimmed.empty()) continue;
    // Appended piece by piece: a formatted copy would hold the slide's text twice.
    text.append(" [").append(pptx_label(part)).append("] ").append(trimmed).append(" \n");
  }
  return text;
}

namespace {

constexpr auto xstr = xml_view;
constexpr auto attribute = xml_attribute;

// Calls `visit(reader)` for each element; the error is the parser's text.
template <typename Visit>
[[nodiscard]] std::expected<void, std::string> walk_elements(std::string_view xml, Visit&& visit) {
  XmlReader reader(
      xmlReaderForMemory(xml.data(), static_cast<int>(xml.size()), nullptr, "UTF-8", XML_PARSE_NONET));
  if (!reader) return std::unexpected(std::string("cannot create XML reader"));
  // The reader returns 1 for a node, 0 at the end and a negative number on an error. `visit` gets
  // every node, including text and closing tags, so visitors must test the node type themselves.
  // Nodes before a syntax error have already been visited when the error is returned, so callers
  // must discard what they gathered.
  int r = 0;
  while ((r = xmlTextReaderRead(reader.get())) == 1) visit(reader.get());
  if (r < 0) {
    const xmlError* e = xmlGetLastError();
    // libxml2 ends its messages with a line break, which is removed below so that the text fits
    // into a longer message.
    std::string message = e && e->message ? e->message : "malformed XML";
    while (!message.empty() && message.back() == '\n') message.pop_back();
    return std::unexpected(message);
  }
  return {};
}

// Reads the element's text content (first text child).
std::string element_text(xmlTextReader* r) {
  // The returned buffer belongs to the caller, so it is copied and then released with xmlFree. An
  // element without text gives null, which becomes an empty string.
  xmlChar* v = xmlTextReaderReadString(r);
  if (!v) return {};
  std::string out(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return out;
}

// Percent-decoding of a manifest href (hrefs are URLs relative to the package).
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both characters after the percent sign must exist and be hex digits; otherwise the sign is
    // kept as it stands. "a%20b" gives "a b", and "50%" is unchanged. The casts matter because
    // std::isxdigit is undefined for negative values.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      // Together with the loop's own step this passes all three characters of the escape.
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Joins a relative href to the package folder, resolving "." and "..".
std::string resolve_href(std::string_view base_dir, std::string_view href) {
  // The fragment is cut off before decoding, so an encoded "%23" remains part of the name. With
  // base "OEBPS/text", the href "../ch1.xhtml#p2" becomes "OEBPS/ch1.xhtml".
  std::string path = percent_decode(href.substr(0, href.find('#')));
  std::vector<std::string> parts;
  auto push_all = [&](std::string_view text) {
    for (std::size_t start = 0; start <= text.size();) {
      const auto slash = text.find('/', start);
      const std::string_view piece = text.substr(start, slash == std::string_view::npos ? text.npos : slash - start);
      if (piece == "..") {
        // A ".." with nothing left to remove is ignored, so the result never climbs above the root
        // of the archive.
        if (!parts.empty()) parts.pop_back();
      } else if (!piece.empty() && piece != ".") {
        parts.emplace_back(piece);
      }
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  };
  // A leading slash means the path starts at the archive root, so the package folder is left out.
  if (!path.starts_with("/")) push_all(base_dir);
  push_all(path);
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out.push_back('/');
    out += p;
  }
  return out;
}

// What extract_epub needs from the package document. Title and creator stay unset when their
// elements are absent. A spine entry is an empty string when its id is not in the manifest, which
// keeps its place in the reading order.
struct EpubPackage {
  std::optional<std::string> title;
  std::optional<std::string> creator;
  std::vector<std::string> spine;  // resolved entry names, in reading order
};

// Follows two steps: container.xml names the package document, and that document lists the files
// and their reading order. Failing at either step gives a message without the path, which
// extract_epub adds.
[[nodiscard]] std::expected<EpubPackage, std::string> read_epub_package(const ZipArchive& archive) {
  const auto container_index = archive.find("META-INF/container.xml");
  if (!container_index) return std::unexpected(std::string("META-INF/container.xml not found"));
  auto container = read_zip_entry_capped(archive, *container_index, "META-INF/container.xml");
  if (!container) return std::unexpected(std::string("cannot read META-INF/container.xml"));
  std::string opf_path;
  auto walked = walk_elements(*container, [&](xmlTextReader* r) {
    // The first rootfile wins; later ones are ignored once the path is set.
    if (xmlTextReaderNodeType(r) == XML_READER_TYPE_ELEMENT && opf_path.empty() &&
        xstr(xmlTextReaderConstLocalName(r)) == "rootfile")
      opf_path = attribute(r, "full-path");
  });
  if (!walked) return std::unexpected("invalid container.xml: " + walked.error());
  if (opf_path.empty()) return std::unexpected(std::string("container.xml names no package document"));
  const auto opf_index = archive.find(opf_path);
  if (!opf_index) return std::unexpected("package document " + opf_path + " not found");
  auto opf = read_zip_entry_capped(archive, *opf_index, opf_path);
  if (!opf) return std::unexpected("cannot read package document " + opf_path);

  // Hrefs are relative to the package document's folder: "OEBPS/content.opf" gives "OEBPS", and a
  // document at the root gives an empty base.
  const std::string base_dir = opf_path.find('/') == std::string::npos ? "" : opf_path.substr(0, opf_path.rfind('/'));
  EpubPackage package;
  std::map<std::string, std::string> manifest;
  std::vector<std::string> spine_ids;
  walked = walk_elements(*opf, [&](xmlTextReader* r) {
    if (xmlTextReaderNodeType(r) != XML_READER_TYPE_ELEMENT) return;
    const std::string_view local = xstr(xmlTextReaderConstLocalName(r));
    // Local names are compared, so "dc:title" matches whatever its prefix. The first title and the
    // first creator are kept.
    if (local == "title" && !package.title) {
      package.title = element_text(r);
    } else if (local == "creator" && !package.creator) {
      package.creator = element_text(r);
    } else if (local == "item") {
      // emplace does not overwrite, so the first item with a given id stays.
      manifest.emplace(attribute(r, "id"), resolve_href(base_dir, attribute(r, "href")));
    } else if (local == "itemref") {
      spine_ids.push_back(attribute(r, "idref"));
    }
  });
  if (!walked) return std::unexpected("invalid package document: " + walked.error());
  // Ids are resolved after the walk, so the result does not depend on whether the manifest comes
  // before the spine.
  for (const auto& id : spine_ids) {
    auto it = manifest.find(id);
    package.spine.push_back(it == manifest.end() ? std::string() : it->second);
  }
  return package;
}

}  // namespace

vault::IngestionResult<std::string> extract_epub(const std::filesystem::path& path) {
  util::console::out("Extracting EPUB file: " + path.string());
  // Runs before the archive is opened for reading, so a rejected file never has its parts inflated
  // here.
  if (auto preflight = zip_bomb_preflight(path); !preflight) return std::unexpected(preflight.error());
  auto archive = ZipArchive::open(path);
  if (!archive) return std::unexpected(extraction_error(path, "Failed to open EPUB: " + archive.error()));
  auto package = read_epub_package(*archive);
  // Comes before the test of `package`, since the limit may be the very reason why the package
  // could not be read.
  if (archive->over_cap()) return std::unexpected(over_extraction_cap(path));
  if (!package) return std::unexpected(extraction_error(path, "Failed to open EPUB: " + package.error()));

  std::string text;
  if (package->title) text += fmt::format("Title: {}\n\n", *package->title);
  if (package->creator) text += fmt::format("Author: {}\n\n", *package->creator);
  std::set<std::string> seen;
  for (const auto& entry : package->spine) {
    // A file listed twice in the spine is read at its first place only.
    if (!seen.insert(entry).second) continue;
    const auto index = entry.empty() ? std::nullopt : archive->find(entry);
    if (!index) break;  // a missing resource ends the walk; what was read stands
    std::string bytes;
    bool over = false;
    auto read_ok = archive->read(*index, [&](std::span<const char> block) {
      bytes.append(block.data(), block.size());
      // The block is appended before the test, so `bytes` can pass the cap by up to one block.
      // Returning false stops the read, and `over` records why.
      if (bytes.size() > kZipEntryCap) over = true;
      return !over;
    });
    if (archive->over_cap()) return std::unexpected(over_extraction_cap(path));
    // An unreadable or oversized chapter ends the book, but the chapters before it are still
    // returned.
    if (!read_ok || over) break;
    // extract_html_text parses its input as UTF-8, so a chapter in another encoding is left out
    // and the walk goes on with the next one.
    if (!util::is_valid_utf8(bytes)) continue;
    const std::string chapter = extract_html_text(bytes);
    if (util::trim(chapter).empty()) continue;
    text += chapter;
    text += "\n\n";
  }
  return text;
}

}  // namespace ingestion
