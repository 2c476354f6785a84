/*
 * Carries a chunk search's filters from tool arguments to the test of each hit, and builds the hit
 * objects being tested. parse_search_filters normalises the arguments, and result_matches_filters
 * relies on that form. classify_document_type builds a hit and asks file_time_of_hit for its date,
 * which consults the FileTimesOnce registered in a thread-local pointer, if there is one. When
 * that scope was made with `later`, hits come out without date_modified until add_file_times fills
 * it in.
 */
#include "db/search/search_filters.hpp"

#include <sys/stat.h>

#include <unordered_map>

#include "db/core/datetime.hpp"
#include "db/core/store_support.hpp"
#include "vault/formats.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace db {

namespace {

// A missing key, a non-string and a blank string all read as not set. This is what keeps the text
// filters from ever being empty after parsing.
std::optional<std::string> text_argument(const util::Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  const std::string_view trimmed = util::trim(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The extension of a file name: after its last ".", none for no "." or a
// name whose only "." leads.
std::string name_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  // "report.PDF" gives "pdf" and "archive.tar.gz" gives "gz"; a name ending in "." gives an empty
  // extension.
  return util::to_lower(name.substr(dot + 1));
}

// The modification date wins; created_at is used when that one is missing or does not parse. A
// date test on hits made under a `later` scope thus judges them by created_at unless
// add_file_times ran first.
std::optional<NaiveDateTime> hit_date(const util::Json& hit) {
  for (const char* key : {"date_modified", "created_at"}) {
    auto it = hit.find(key);
    if (it != hit.end() && it->is_string()) {
      if (auto parsed = parse_flexible_datetime(it->get_ref<const std::string&>())) return parsed;
    }
  }
  return std::nullopt;
}

}  // namespace

// mode and include_derived do not count, as they always have a value.
bool SearchFilters::has_optional_filters() const {
  return document_type || source_file || date_from || date_to || provenance;
}

std::string_view search_mode_text(SearchMode mode) {
  switch (mode) {
    case SearchMode::Keyword: return "keyword";
    case SearchMode::Semantic: return "semantic";
    case SearchMode::Hybrid: break;
  }
  return "hybrid";
}

namespace {

// "Hybrid", "Keyword", "Semantic".
std::string_view search_mode_debug_name(SearchMode mode) {
  switch (mode) {
    case SearchMode::Keyword: return "Keyword";
    case SearchMode::Semantic: return "Semantic";
    case SearchMode::Hybrid: break;
  }
  return "Hybrid";
}

}  // namespace

std::string search_filters_debug_text(const SearchFilters& f) {
  std::string out = "SearchFilters { mode: ";
  out += search_mode_debug_name(f.mode);
  out += ", document_type: ";
  util::append_debug_text(out, f.document_type);
  out += ", source_file: ";
  util::append_debug_text(out, f.source_file);
  out += ", date_from: ";
  util::append_debug_text(out, f.date_from);
  out += ", date_to: ";
  util::append_debug_text(out, f.date_to);
  out += ", include_derived: ";
  out += f.include_derived ? "true" : "false";
  out += ", provenance: ";
  util::append_debug_text(out, f.provenance);
  out += " }";
  return out;
}

// Case and surrounding blanks are ignored, so " Keyword " is accepted. An unknown word gives
// nothing, leaving the fallback to the caller.
std::optional<SearchMode> parse_search_mode(std::string_view text) {
  const std::string word = util::ascii_lower(util::trim(text));
  if (word == "hybrid") return SearchMode::Hybrid;
  if (word == "keyword") return SearchMode::Keyword;
  if (word == "semantic") return SearchMode::Semantic;
  return std::nullopt;
}

SearchFilters parse_search_filters(const util::Json& args) {
  SearchFilters f;
  // Anything but an object leaves every filter at its default.
  if (!args.is_object()) return f;
  // An unknown mode word means Hybrid, not an error.
  if (auto mode = text_argument(args, "mode")) f.mode = parse_search_mode(*mode).value_or(SearchMode::Hybrid);
  if (auto type = text_argument(args, "document_type")) f.document_type = util::to_lower(*type);
  f.source_file = text_argument(args, "source_file");
  f.date_from = text_argument(args, "date_from");
  f.date_to = text_argument(args, "date_to");
  // Only a JSON boolean counts: the string "true" leaves the default.
  if (auto it = args.find("include_derived"); it != args.end() && it->is_boolean()) f.include_derived = it->get<bool>();
  if (auto provenance = text_argument(args, "provenance")) {
    std::string lower = util::to_lower(*provenance);
    // Any other word leaves the filter unset, so it does not narrow the search.
    if (lower == "source" || lower == "derived") f.provenance = std::move(lower);
  }
  return f;
}

// Every filter tested here must pass. provenance, mode and include_derived are not looked at, so a
// caller has to apply those itself.
bool result_matches_filters(const util::Json& hit, const SearchFilters& f) {
  if (f.document_type) {
    auto it = hit.find("document_type");
    // A hit without a type counts as "unknown", so a filter for "unknown" finds it.
    const std::string type = (it != hit.end() && it->is_string()) ? it->get<std::string>() : "unknown";
    if (util::to_lower(type) != *f.document_type) return false;
  }
  if (f.source_file) {
    auto it = hit.find("source_file");
    const std::string path = (it != hit.end() && it->is_string()) ? it->get<std::string>() : "";
    // Matches any part of the path, whatever the case: "Q3" finds "docs/q3-plan.md". A hit without
    // a path is compared as empty text and fails any non-empty filter.
    if (util::to_lower(path).find(util::to_lower(*f.source_file)) == std::string::npos) return false;
  }
  if (!f.date_from && !f.date_to) return true;
  const auto date = hit_date(hit);
  // Once either bound is set, a hit with no readable date is dropped, even if the bound itself
  // does not parse.
  if (!date) return false;
  if (f.date_from) {
    // A bound that does not parse is skipped, and a hit exactly on the bound passes.
    if (auto from = parse_flexible_datetime(*f.date_from); from && *date < *from) return false;
  }
  if (f.date_to) {
    if (auto to = parse_flexible_datetime(*f.date_to)) {
      // A bare date bounds the whole day.
      const NaiveDateTime bound = f.date_to->size() == 10 ? *to + std::chrono::seconds(86399) : *to;
      // For a ten-character bound, midnight plus 86399 seconds is 23:59:59, and a hit at that very
      // second still passes.
      if (*date > bound) return false;
    }
  }
  return true;
}

// Words in the name go before the extension, in this order: "resume.pdf" is "resume", and
// "email-transcript.txt" is "email".
std::string document_type_for_path(std::string_view source_file) {
  const std::string title = util::to_lower(file_name_of(source_file));
  if (title.find("email") != std::string::npos) return "email";
  if (title.find("resume") != std::string::npos) return "resume";
  if (title.find("transcript") != std::string::npos) return "transcript";
  const vault::FileFormat* format = vault::find_format(name_extension(title));
  if (format && !format->document_type.empty()) return std::string(format->document_type);
  return "unknown";
}

namespace {

// The scope alive on this thread, if any.
thread_local FileTimesOnce* t_file_times = nullptr;

// A file's modification time as a hit shows it, or nothing when its metadata
// does not read.
std::optional<std::string> read_file_time(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return util::format_rfc3339_local(st.st_mtim);
}

}  // namespace

// With no scope on the thread the metadata is read at each call; under a `later` scope it is not
// read at all; otherwise the scope's map answers repeated paths.
std::optional<std::string> file_time_of_hit(const std::string& path) {
  if (!t_file_times) return read_file_time(path);
  if (t_file_times->later_) return std::nullopt;
  auto& times = t_file_times->times_;
  auto it = times.find(path);
  // A failed read is stored too, so an unreadable file is tried once per scope.
  if (it == times.end()) it = times.emplace(path, read_file_time(path)).first;
  return it->second;
}

FileTimesOnce::FileTimesOnce(bool later) : later_(later) {
  // The first scope on a thread stays in charge: one made inside it is not registered, and its
  // `later` has no effect.
  if (!t_file_times) t_file_times = this;
}

FileTimesOnce::~FileTimesOnce() {
  // Only the registered scope clears the pointer, so the end of an inner one leaves the outer
  // working. A scope must end on the thread that made it, or that thread keeps a pointer to a dead
  // object.
  if (t_file_times == this) t_file_times = nullptr;
}

void add_file_times(std::vector<util::Json>& hits) {
  // A map of its own, not the thread's scope, so dates are read even while a `later` scope lives.
  std::unordered_map<std::string, std::optional<std::string>> times;
  for (auto& hit : hits) {
    if (!hit.is_object() || hit.contains("date_modified")) continue;
    auto source = hit.find("source_file");
    if (source == hit.end() || !source->is_string()) continue;
    const auto& path = source->get_ref<const std::string&>();
    auto [it, fresh] = times.try_emplace(path);
    // Only the first hit of a path reads the file; later ones reuse the result, a failure
    // included.
    if (fresh) it->second = read_file_time(path);
    if (it->second) hit["date_modified"] = *it->second;
  }
}

util::Json classify_document_type(std::string chunk_id, std::string content, std::optional<std::string> source_file,
                                  std::string created_at, std::string search_type) {
  // Room for the keys added here and the two the search adds later
  // (provenance, relevance_score).
  util::Json hit = util::json_object_with_room(10);
  hit["chunk_id"] = std::move(chunk_id);
  // Chunks are written far smaller; an older giant one must not make every
  // reply that finds it giant too.
  content.resize(util::cut_at_char_boundary(content, kHitContentBytes).size());
  hit["content"] = std::move(content);
  if (source_file) {
    // Title, type and time are all worked out before the path is moved into the hit, as each needs
    // it intact.
    std::string title(file_name_of(*source_file));
    std::string type = document_type_for_path(*source_file);
    auto modified = file_time_of_hit(*source_file);
    hit["source_file"] = std::move(*source_file);
    hit["title"] = std::move(title);
    hit["document_type"] = std::move(type);
    if (modified) hit["date_modified"] = std::move(*modified);
  }
  hit["created_at"] = std::move(created_at);
  hit["search_type"] = std::move(search_type);
  return hit;
}

}  // namespace db
