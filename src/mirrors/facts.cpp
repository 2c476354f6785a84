/*
 * Keeps facts.md, a readable copy of the stored facts, and brings hand edits made to it back into
 * the database. Export renders the facts that aren't rejected as fenced YAML blocks and puts the
 * SHA-256 of the text in a marker file, so a later export can tell an edited file from an
 * untouched one. Import takes two calls: preview compares each block with the stored facts and
 * returns a plan with the file's digest, and apply takes that digest, plans again and stores the
 * changes. A block's rev, a short hash of its editable values, tells the user's edits from changes
 * made in the app. Export, preview and apply each begin by refusing a facts folder inside a
 * watched folder.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "mirrors/facts.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <unordered_set>

#include "db/facts/fact_args.hpp"
#include "db/facts/fact_listing.hpp"
#include "db/facts/fact_proposals.hpp"
#include "db/facts/fact_review.hpp"
#include "db/facts/facts.hpp"
#include "platform/secure_file.hpp"
#include "util/expected.hpp"
#include "util/hash.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"
#include "util/yaml.hpp"

namespace mirrors::facts_mirror {

namespace fs = std::filesystem;

namespace {

// read_blocks scans this text along with the rest, and export_facts_file counts yaml fences over
// the whole output, so a yaml fence placed here would be read as a block and counted as a fact.
// New wording doesn't make older files look edited, because the marker holds the hash of the text
// written at that time.
constexpr std::string_view kHeader =
    "# Velmorant facts\n"
    "\n"
    "This is a readable copy of your facts. Edit a block's `statement`, `fields`, `tags`, `kind` or `domain`,\n"
    "save, then use **Import changes** on the Facts page in Velmorant — nothing here is read back until you do.\n"
    "\n"
    "- `id`, `rev`, `status`, `version` and `sources` are read-only (approve, reject and delete in the app;\n"
    "  changing a status here does nothing). Editing a fact here never approves it.\n"
    "- Deleting a block deletes nothing. Importing only applies what you changed.\n"
    "- To add a fact yourself, add a new block with no `id`/`rev` lines (just `domain`, `kind`, `statement`,\n"
    "  and optionally `fields` and `tags`). It is saved as confirmed, since you wrote it.\n"
    "- If a fact changed in the app after this file was written, your edit to it is skipped as *stale*;\n"
    "  export again and redo the edit.\n";
constexpr std::string_view kNoFacts =
    "\n_No facts yet._ Add one by writing a block with `domain`, `kind` and `statement`.\n";
constexpr const char* kNeedsImport =
    "facts.md has edits that haven't been imported. Import them, or discard them and export again.";
constexpr const char* kNoFile = "There is no facts.md yet — export it first.";
constexpr const char* kUserSource = "written by user in facts.md";
// Beside facts.md: the hash of the text last exported, so edits that were
// not imported yet are told from an untouched file.
constexpr std::string_view kMarkerFileName = ".facts.md.exported";

db::DbError query(std::string text) { return db::DbError::query(std::move(text)); }

// A missing key and a value that isn't a string both give an empty string, so callers can compare
// and hash without a type check.
std::string text_of(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The first `limit` characters, "…" when there were more, line feeds as blanks.
std::string cut_label(std::string_view text, std::size_t limit) {
  // Only line feed bytes are replaced, and after the cut, so multi-byte characters stay whole and
  // a statement of several lines still fits in a one-line Markdown heading.
  std::string out = util::shorten_chars(text, limit);
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

// Nothing when the file cannot be read or is not UTF-8 text.
std::optional<std::string> read_text_file(const fs::path& path) {
  auto text = platform::read_utf8_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// facts.md and its marker hold the user's records: a new one is made 0600,
// one that exists keeps its mode. Written beside and renamed into place, so a
// crash or a full disk leaves the old file whole.
std::optional<std::string> write_text_file(const fs::path& path, std::string_view text) {
  // The result is the reverse of the usual: a text is the error message, nothing means success.
  if (auto written = platform::replace_file_keeping_mode(path, text, platform::FileMode::Private); !written)
    return written.error();
  return std::nullopt;
}

// Counts without overlap, so "aa" occurs once in "aaa". `what` must hold at least one character,
// because the search moves on by its length.
std::size_t count_occurrences(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Keys of every object sorted by bytes, at every depth.
Json canonical_json(const Json& value) {
  // Objects that differ only in key order come out equal, so moving lines within `fields` is no
  // edit: {"b":1,"a":2} and {"a":2,"b":1} both give {"a":2,"b":1}.
  if (value.is_object()) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : value.items()) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    Json out = Json::object();
    for (const auto& k : keys) out[k] = canonical_json(value.at(k));
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    // Elements are made canonical but keep their order, so swapped tags give a different rev.
    for (const auto& v : value) out.push_back(canonical_json(v));
    return out;
  }
  return value;
}

// Status, version and sources stay out of the hash, so a change to those alone doesn't turn an
// exported block stale. Missing or mistyped values fall back to empty ones, and the comparisons in
// diff_facts_file use the same fallbacks.
std::string rev_of_fact(const Json& fact) {
  auto fields = fact.find("fields");
  auto tags = fact.find("tags");
  return fact_rev(text_of(fact, "domain"), text_of(fact, "kind"), text_of(fact, "statement"),
                  fields != fact.end() && fields->is_object() ? *fields : Json::object(),
                  tags != fact.end() ? util::json_string_array(*tags) : std::vector<std::string>{});
}

// The mark is a YAML comment, which needs the blank before "#", so the import parser drops it and
// the value reads back unchanged. The prefix must stand at the very start of the line, which
// leaves an indented `id:` inside `fields` unmarked.
std::string mark_read_only_line(std::string_view line) {
  for (std::string_view prefix : {"id:", "rev:", "status:", "version:", "sources:"}) {
    if (line.starts_with(prefix)) return std::string(line) + "  # read-only";
  }
  return std::string(line);
}

// The first 60 characters, "…" when longer, line feeds as blanks.
std::string change_label(std::string_view text) { return cut_label(text, 60); }

// The YAML is written first and marked afterwards, so the marks don't pass through the YAML writer
// as part of a value. Keys the fact lacks are set to null.
std::string fact_block(const Json& fact) {
  Json yaml = Json::object();
  for (const char* key : {"id", "rev", "status", "version", "domain", "kind", "statement", "fields", "tags",
                          "sources"}) {
    // Worked out from the current values and not taken from the record, because import compares
    // the rev line with this same calculation.
    if (std::string_view(key) == "rev") {
      yaml[key] = rev_of_fact(fact);
      continue;
    }
    auto it = fact.find(key);
    yaml[key] = it == fact.end() ? Json(nullptr) : *it;
  }
  std::string text;
  util::yaml::write_mapping(yaml, 0, text);
  std::string marked;
  std::size_t start = 0;
  // Puts back each line feed it finds, so the text differs from the writer's output by the marks
  // alone. The piece after the last line feed, or the whole text when there is none, ends the
  // loop.
  for (;;) {
    const auto nl = text.find('\n', start);
    marked += mark_read_only_line(std::string_view(text).substr(start, nl == std::string::npos ? text.npos : nl - start));
    if (nl == std::string::npos) break;
    marked += '\n';
    start = nl + 1;
  }
  // Any status but confirmed reads as pending review; render_facts_file has already left out the
  // rejected facts. An edit to the heading has no effect on import, since read_blocks keeps only
  // the lines between fences.
  const bool confirmed = text_of(fact, "status") == db::facts::kStatusConfirmed;
  const bool disputed = fact.value("disputed", false);
  return "\n### " + cut_label(text_of(fact, "statement"), 70) + " (" + text_of(fact, "kind") + ", " +
         (confirmed ? "confirmed" : "pending review") + (disputed ? ", disputed" : "") + ")\n\n```yaml\n" + marked +
         "\n```\n";
}

}  // namespace

// Takes the first 8 hex digits of a SHA-256 over the canonical JSON. Export writes this value and
// diff_facts_file computes it again, so changing the keys, their form or the length would make
// blocks in files already written come out stale: their rev line would match neither the block nor
// the stored fact.
std::string fact_rev(const std::string& domain, const std::string& kind, const std::string& statement,
                     const Json& fields, const std::vector<std::string>& tags) {
  Json object = {{"domain", domain}, {"kind", kind}, {"statement", statement}, {"fields", fields}, {"tags", tags}};
  return util::sha256_hex(util::dump_json(canonical_json(object))).substr(0, 8);
}

namespace {

// True for the second and later bytes of a UTF-8 character, which have the form 10xxxxxx: of "é"
// (C3 A9) only A9 passes.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The statement change as one line. Two long statements that differ late
// would be cut at the same point and read alike, so both labels then start a
// little before their first difference.
std::string statement_change(std::string_view before, std::string_view after) {
  constexpr std::size_t kShown = 60, kLead = 20;  // characters
  // The first differing byte, or the length of the shorter text when the other begins with it. It
  // can fall inside a character, so the loop below steps back to that character's start: "é" (C3
  // A9) and "è" (C3 A8) differ at byte 1, which becomes 0.
  std::size_t at = static_cast<std::size_t>(
      std::mismatch(before.begin(), before.end(), after.begin(), after.end()).first - before.begin());
  while (at > 0 && at < before.size() && is_continuation(before[at])) --at;
  const auto chars = [](std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return !is_continuation(c); }));
  };
  const auto label = [&](std::string_view text) {
    // With the first difference at character 30, 30 + 20 is within 60 and the label shows the
    // statement from its start. At character 45 the sum is 65, so the label starts at character
    // 25, behind a "…", and 20 characters lead up to the difference.
    if (chars(text.substr(0, at)) + kLead <= kShown) return change_label(text);
    std::size_t start = at;
    // Each pass goes back one whole character: one byte, then on over continuation bytes. `start`
    // stays below `at`, where both texts are equal, so both labels begin at the same place.
    for (std::size_t n = 0; start > 0 && n < kLead; ++n) {
      do --start;
      while (start > 0 && is_continuation(text[start]));
    }
    return "…" + change_label(text.substr(start));
  };
  return "statement: “" + label(before) + "” → “" + label(after) + "”";
}

db::DbResult<void> check_facts_folder_outside_vault(const std::string& facts_folder,
                                                const std::vector<std::string>& watched_folders) {
  for (const auto& watched : watched_folders) {
    // An empty entry names no folder, so it is passed over before the path test.
    if (watched.empty()) continue;
    if (util::path_is_within(watched, facts_folder)) {
      return std::unexpected(query("The facts file can't be created because its folder is inside your watched vault (" +
                                   watched +
                                   "): agents could read it through search. Move that watched folder, or remove it "
                                   "from the vault list."));
    }
  }
  return {};
}

db::DbResult<std::string> render_facts_file(const std::string& db_path) {
  const Json all = VTRY(db::facts::list_facts(db_path));
  std::vector<Json> facts;
  // stored_facts leaves out rejected facts as well. The two must agree, or import would count
  // facts that export didn't write as missing from the file.
  for (const auto& f : all) {
    if (text_of(f, "status") != db::facts::kStatusRejected) facts.push_back(f);
  }
  // Sorts keys with an index into `facts`, so the records stay in place. Lower case brings "Work"
  // next to "work", and the stable sort keeps facts with equal keys in the order list_facts gave
  // them.
  std::vector<std::pair<std::tuple<std::string, std::string, std::string>, std::size_t>> keys;
  for (std::size_t i = 0; i < facts.size(); ++i) {
    keys.push_back({{util::to_lower(text_of(facts[i], "domain")), util::to_lower(text_of(facts[i], "kind")),
                     util::to_lower(text_of(facts[i], "statement"))},
                    i});
  }
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out(kHeader);
  if (facts.empty()) return out + std::string(kNoFacts);
  std::string previous;
  for (const auto& [key, index] : keys) {
    const Json& fact = facts[index];
    const std::string domain = text_of(fact, "domain");
    // `previous` starts empty and facts without a domain sort first, so those are written with no
    // heading.
    if (domain != previous) {
      const Json domain_value = fact.contains("domain") ? fact["domain"] : Json(nullptr);
      // Compares the JSON values exactly, case included. It needs a full pass over the facts
      // because the number stands in the heading, before the facts themselves.
      const auto count = std::count_if(facts.begin(), facts.end(), [&](const Json& f) {
        return (f.contains("domain") ? f["domain"] : Json(nullptr)) == domain_value;
      });
      out += "\n## " + domain + "  (" + std::to_string(count) + " fact" + (count == 1 ? "" : "s") + ")\n";
      previous = domain;
    }
    out += fact_block(fact);
  }
  return out;
}

db::DbResult<void> write_facts_file(const std::string& facts_folder, const std::string& text) {
  if (auto made = platform::create_private_dirs(facts_folder); !made)
    return std::unexpected(query("couldn't create the facts folder: " + made.error()));
  if (auto e = write_text_file(fs::path(facts_folder) / kFactsFileName, text)) {
    return std::unexpected(query("couldn't write facts.md: " + *e));
  }
  // The marker goes last. If it can't be written, it is missing or holds an older hash, and the
  // next export without force answers needs_import instead of replacing the file.
  if (auto e = write_text_file(fs::path(facts_folder) / kMarkerFileName, util::sha256_hex(text))) {
    return std::unexpected(query("couldn't record the export: " + *e));
  }
  return {};
}

}  // namespace

// An existing file is replaced only when its hash matches the marker or `force` is set; with
// `force`, edits that weren't imported are lost. needs_import comes back as a normal result and
// not as an error, so the caller has to look at `status`.
db::DbResult<Json> export_facts_file(const std::string& db_path, const std::string& facts_folder,
                                 const std::vector<std::string>& watched_folders, bool force) {
  VTRY_VOID(check_facts_folder_outside_vault(facts_folder, watched_folders));
  const fs::path file = fs::path(facts_folder) / kFactsFileName;
  std::error_code ec;
  if (!force && fs::is_regular_file(file, ec)) {
    const std::string text = read_text_file(file).value_or("");
    const auto marker = read_text_file(fs::path(facts_folder) / kMarkerFileName);
    // No marker counts as edited, so a facts.md put there by hand isn't replaced without force.
    // The marker is trimmed, so a line feed at its end makes no difference.
    if (!marker || std::string(util::trim(*marker)) != util::sha256_hex(text)) {
      Json out = Json::object();
      out["status"] = "needs_import";
      out["path"] = file.string();
      out["message"] = kNeedsImport;
      return out;
    }
  }
  const std::string text = VTRY(render_facts_file(db_path));
  VTRY_VOID(write_facts_file(facts_folder, text));
  Json out = Json::object();
  out["status"] = "written";
  out["path"] = file.string();
  out["facts"] = count_occurrences(text, "```yaml");
  return out;
}

// ---------------------------------------------------------------------------
// Import.

namespace {

// What apply_facts_file has to do for one block. None covers the unchanged, skip, stale and error
// actions. Create carries the full validated values, Update only what differs from the stored
// fact.
struct ChangeApply {
  enum class Kind { None, Create, Update };
  Kind kind = Kind::None;
  // Create
  std::string domain, kind_name, statement;
  Json fields = Json::object();
  std::vector<std::string> tags;
  // Update
  std::string id;
  // Kept out of `patch` because these go to recategorize_fact and the patch goes to edit_fact.
  // Unset means the stored value stays.
  std::optional<std::string> new_domain, new_kind;
  // Holds `statement`, `fields` and `tags`, each only when changed and each as the whole new
  // value: one edited field still puts the full `fields` object here.
  Json patch = Json::object();
};

// The outcome for one block: the text shown in the preview, plus `apply`, which to_json leaves
// out.
struct FactsFileChange {
  std::string action;  // create, update, unchanged, skip, stale, error
  std::string label;
  // Line of the opening fence in facts.md, counted from 1.
  std::uint64_t line = 0;
  std::vector<std::string> changes;
  std::optional<std::string> note;
  ChangeApply apply;
};

// Depends on the file text and on the facts stored when it is built, so preview and apply each
// build their own, and only the digest passes between them.
struct FactsFilePlan {
  std::string digest;
  std::vector<FactsFileChange> changes;
  std::uint64_t not_in_file = 0;
};

// The stored facts blocks are compared with, read once per import: by id
// (rejected facts left out), and the identical-fact keys of those facts.
struct StoredFacts {
  std::map<std::string, Json> by_id;
  std::unordered_set<std::string> identical;
};

struct Block {
  std::uint64_t line;
  std::string text;
};

// `open` is set between an opening and a closing fence; lines outside are passed over. Inside a
// block only the closing fence is looked for, so a second yaml fence is kept as content. A block
// still open at the end of the text is not returned.
std::vector<Block> read_blocks(const std::string& text) {
  std::vector<Block> blocks;
  std::optional<Block> open;
  std::vector<std::string> lines;
  std::uint64_t number = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    // A final line feed starts no further line: "a\n" is one line, not two.
    if (nl == std::string::npos && start == text.size()) break;
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    // Files saved with CRLF give the same lines, and so the same values, as files with LF.
    if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
    ++number;
    const std::string_view trimmed = util::trim(line);
    if (!open) {
      if (trimmed == "```yaml" || trimmed == "```yml") {
        open = Block{number, {}};
        lines.clear();
      }
    } else if (trimmed == "```") {
      open->text = fmt::format("{}", fmt::join(lines, "\n"));
      blocks.push_back(std::move(*open));
      open.reset();
    } else {
      // Stored untrimmed, because indentation carries meaning in YAML; the trimmed copy serves the
      // fence tests alone.
      lines.push_back(std::move(line));
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return blocks;
}

std::optional<Json> parse_block(const std::string& text, std::string* error) {
  auto node = util::yaml::parse(text);
  if (!node) {
    *error = node.error();
    return std::nullopt;
  }
  return util::yaml::to_json(*node);
}

// Blank text comes back as an empty string and not as nothing, which is why `id` and `rev` are
// also tested for being empty.
std::optional<std::string> trimmed_text_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return std::string(util::trim(it->get_ref<const std::string&>()));
}

// A tags text is a comma list; anything else goes to the tags rule as it is.
std::optional<Json> block_tags(const Json& block) {
  // A missing or null `tags` gives nothing, which diff_facts_file hands to the tags rule as a null
  // pointer.
  auto it = block.find("tags");
  if (it == block.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return *it;
  Json out = Json::array();
  const std::string& text = it->get_ref<const std::string&>();
  std::size_t start = 0;
  for (;;) {
    const auto comma = text.find(',', start);
    const std::string_view piece = util::trim(std::string_view(text).substr(start, comma == std::string::npos ? text.npos : comma - start));
    // Empty pieces are dropped: "work, home,," gives ["work", "home"].
    if (!piece.empty()) out.push_back(std::string(piece));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

FactsFileChange error_change(std::uint64_t line, std::string label, std::string note) {
  FactsFileChange c;
  c.action = "error";
  c.label = std::move(label);
  c.line = line;
  c.note = std::move(note);
  return c;
}

// A fact without a text id can't be matched to a block and is left out. One without a text
// statement is still found by id but gets no identical-fact key.
StoredFacts stored_facts(const Json& all) {
  StoredFacts out;
  for (const auto& f : all) {
    if (text_of(f, "status") == db::facts::kStatusRejected) continue;
    auto id = f.find("id");
    if (id == f.end() || !id->is_string()) continue;
    out.by_id[id->get<std::string>()] = f;
    auto s = f.find("statement");
    if (s != f.end() && s->is_string())
      out.identical.insert(db::facts::IdenticalIndex::key(text_of(f, "domain"), text_of(f, "kind"),
                                                          s->get_ref<const std::string&>()));
  }
  return out;
}

// The order of the tests matters: values are validated first because the block's rev is hashed
// from the validated ones. A block without an id is a create or a skip. With an id, three revs
// decide, the rev line, the block's own and the stored fact's: a1, a1 and any is unchanged; a1,
// b2, a1 is an update; a1, b2, c3 is stale.
FactsFileChange diff_facts_file(std::uint64_t line, const std::string& block_text, const StoredFacts& known) {
  const auto& by_id = known.by_id;
  std::string parse_error;
  const auto parsed = parse_block(block_text, &parse_error);
  if (!parsed) return error_change(line, "(unreadable block)", "Couldn't read this block as YAML: " + parse_error);
  if (!parsed->is_object()) {
    return error_change(line, "(unreadable block)", "This block isn't a set of `key: value` lines.");
  }
  const Json& block = *parsed;
  std::optional<std::string> id = trimmed_text_member(block, "id");
  // An id left blank counts as no id, so the block is handled as a new fact.
  if (id && id->empty()) id.reset();
  // Taken from the raw block, because a validated statement doesn't exist yet when this label is
  // needed.
  const std::string failure_label = id ? *id : change_label(trimmed_text_member(block, "statement").value_or(""));
  auto member = [&](const char* key) { return db::facts::member(block, key); };
  // Called at once. VTRY returns from this lambda, so the first invalid value ends the checks and
  // its message becomes the error of this block, while the other blocks are still planned.
  auto validated = [&]() -> db::DbResult<std::tuple<std::string, std::string, std::string, Json, std::vector<std::string>>> {
    auto domain = VTRY(db::facts::identifier_arg("domain", member("domain")));
    auto kind = VTRY(db::facts::identifier_arg("kind", member("kind")));
    auto statement = VTRY(db::facts::statement_arg(member("statement")));
    auto fields = VTRY(db::facts::fields_arg(member("fields")));
    const auto tags_value = block_tags(block);
    auto tags = VTRY(db::facts::tags_arg(tags_value ? &*tags_value : nullptr));
    return std::tuple{std::move(domain), std::move(kind), std::move(statement), std::move(fields), std::move(tags)};
  }();
  if (!validated) return error_change(line, failure_label, db::db_error_message(validated.error()));
  auto& [domain, kind, statement, fields, tags] = *validated;
  const std::string block_rev = fact_rev(domain, kind, statement, fields, tags);

  FactsFileChange c;
  c.line = line;
  c.label = id ? change_label(statement) + " — " + *id : change_label(statement);
  if (!id) {
    // The set holds stored facts, not other blocks of the file. Rejected facts aren't in it, so a
    // block equal to one is planned as a create, and apply_facts_file reports the duplicate.
    if (known.identical.contains(db::facts::IdenticalIndex::key(domain, kind, statement))) {
      c.action = "skip";
      c.note = "An identical fact already exists; nothing to add.";
      return c;
    }
    c.action = "create";
    c.changes.push_back("new " + domain + " / " + kind + " fact");
    c.note = "Saved as confirmed, since you wrote it.";
    c.apply.kind = ChangeApply::Kind::Create;
    c.apply.domain = domain;
    c.apply.kind_name = kind;
    c.apply.statement = statement;
    c.apply.fields = fields;
    c.apply.tags = tags;
    return c;
  }
  auto found = by_id.find(*id);
  // Rejected facts are missing from `by_id` too, so a block exported before its fact was rejected
  // also ends here.
  if (found == by_id.end()) {
    c.action = "error";
    c.note = "No fact has this id (was it deleted in the app?). Remove the block, or delete its `id`/`rev` lines to "
             "add it as a new fact.";
    return c;
  }
  const Json& stored = found->second;
  const auto rev_line = trimmed_text_member(block, "rev");
  if (!rev_line || rev_line->empty()) {
    c.action = "error";
    c.note = "The `rev` line is missing, so I can't tell whether this block is out of date. Export again and redo "
             "the edit.";
    return c;
  }
  // Tested before the stale check, so an untouched block whose fact has since changed in the app
  // isn't reported as stale. An edit to `status`, `version` or `sources` alone also ends here, as
  // the rev doesn't cover them.
  if (*rev_line == block_rev) {
    c.action = "unchanged";
    return c;
  }
  if (*rev_line != rev_of_fact(stored)) {
    c.action = "stale";
    c.note = "This fact was changed in the app after the file was written, so your edit was not applied. Export "
             "again and redo it.";
    return c;
  }
  // The rev line now equals the stored rev and differs from the block's, so at least one of the
  // five hashed values was edited, and the differences found below are the user's and not the
  // app's.
  c.action = "update";
  c.apply.kind = ChangeApply::Kind::Update;
  c.apply.id = *id;
  const std::string old_statement = text_of(stored, "statement");
  if (old_statement != statement) {
    c.changes.push_back(statement_change(old_statement, statement));
    c.apply.patch["statement"] = statement;
  }
  const Json old_fields = stored.contains("fields") && stored["fields"].is_object() ? stored["fields"] : Json::object();
  if (canonical_json(old_fields) != canonical_json(fields)) {
    // Walks the keys of both sides in sorted order. From {"a":1,"b":2} to {"a":1,"b":3,"c":4} this
    // lists "b: 2 → 3" and "c: added 4", and `a` is passed over.
    std::set<std::string> keys;
    for (const auto& [k, v] : old_fields.items()) keys.insert(k);
    for (const auto& [k, v] : fields.items()) keys.insert(k);
    for (const auto& k : keys) {
      const bool in_old = old_fields.contains(k), in_new = fields.contains(k);
      if (in_old && in_new) {
        if (canonical_json(old_fields[k]) == canonical_json(fields[k])) continue;
        c.changes.push_back(k + ": " + util::dump_json(old_fields[k]) + " → " + util::dump_json(fields[k]));
      } else if (in_old) {
        c.changes.push_back(k + ": removed (was " + util::dump_json(old_fields[k]) + ")");
      } else {
        c.changes.push_back(k + ": added " + util::dump_json(fields[k]));
      }
    }
    c.apply.patch["fields"] = fields;
  }
  const auto old_tags = stored.contains("tags") ? util::json_string_array(stored["tags"]) : std::vector<std::string>{};
  // Order counts here as it does in the rev: [a, b] against [b, a] is a change.
  if (old_tags != tags) {
    c.changes.push_back("tags: [" + fmt::format("{}", fmt::join(old_tags, ", ")) + "] → [" + fmt::format("{}", fmt::join(tags, ", ")) + "]");
    c.apply.patch["tags"] = tags;
  }
  if (text_of(stored, "domain") != domain) {
    c.changes.push_back("domain: " + text_of(stored, "domain") + " → " + domain);
    c.apply.new_domain = domain;
  }
  if (text_of(stored, "kind") != kind) {
    c.changes.push_back("kind: " + text_of(stored, "kind") + " → " + kind);
    c.apply.new_kind = kind;
  }
  std::vector<std::string> notes;
  // Reached only when something else was edited too, so this note goes with a real update.
  if (auto status = trimmed_text_member(block, "status"); status && *status != text_of(stored, "status")) {
    notes.push_back("`status` is read-only here and was ignored — approve or reject in the app.");
  }
  if (text_of(stored, "status") != db::facts::kStatusConfirmed) {
    notes.push_back("Still pending review — editing it here does not approve it.");
  }
  if (!notes.empty()) c.note = fmt::format("{}", fmt::join(notes, " "));
  return c;
}

db::DbResult<std::string> read_facts_file(const std::string& facts_folder) {
  auto text = read_text_file(fs::path(facts_folder) / kFactsFileName);
  if (!text) return std::unexpected(query(kNoFile));
  return std::move(*text);
}

db::DbResult<FactsFilePlan> plan_facts_file_import(const std::string& db_path, const std::string& text) {
  const StoredFacts stored = stored_facts(VTRY(db::facts::list_facts(db_path)));
  const auto& by_id = stored.by_id;
  FactsFilePlan plan;
  std::set<std::string> ids_in_file;
  for (const auto& block : read_blocks(text)) {
    plan.changes.push_back(diff_facts_file(block.line, block.text, stored));
    std::string ignored;
    // Parsed again, apart from the diff, so a block that failed validation still counts its id as
    // present. A block that isn't readable YAML gives no id, and its fact adds to `not_in_file`.
    if (auto parsed = parse_block(block.text, &ignored); parsed && parsed->is_object()) {
      if (auto id = parsed->find("id"); id != parsed->end() && id->is_string()) ids_in_file.insert(id->get<std::string>());
    }
  }
  for (const auto& [id, fact] : by_id) {
    if (!ids_in_file.contains(id)) ++plan.not_in_file;
  }
  // Must stay the same hash that apply_facts_file computes from the file, or no preview could be
  // applied.
  plan.digest = util::sha256_hex(text);
  return plan;
}

// Json(c) in preview_facts_file finds this by argument-dependent lookup. A missing note is written
// as null, so the key is there either way.
void to_json(Json& json, const FactsFileChange& change) {
  Json out = Json::object();
  out["action"] = change.action;
  out["label"] = change.label;
  out["line"] = change.line;
  out["changes"] = change.changes;
  out["note"] = change.note ? Json(*change.note) : Json(nullptr);
  json = std::move(out);
}

}  // namespace

// Plans without storing anything. The caller has to keep `digest` and hand it to apply_facts_file.
db::DbResult<Json> preview_facts_file(const std::string& db_path, const std::string& facts_folder,
                                  const std::vector<std::string>& watched_folders) {
  VTRY_VOID(check_facts_folder_outside_vault(facts_folder, watched_folders));
  const std::string text = VTRY(read_facts_file(facts_folder));
  const FactsFilePlan plan = VTRY(plan_facts_file_import(db_path, text));
  auto count = [&](std::string_view action) {
    return std::count_if(plan.changes.begin(), plan.changes.end(),
                         [&](const FactsFileChange& c) { return c.action == action; });
  };
  Json summary = Json::object();
  summary["create"] = count("create");
  summary["update"] = count("update");
  summary["unchanged"] = count("unchanged");
  summary["skipped"] = count("skip");
  summary["stale"] = count("stale");
  summary["error"] = count("error");
  summary["not_in_file"] = plan.not_in_file;
  Json items = Json::array();
  for (const auto& c : plan.changes) {
    // Unchanged blocks show up in the summary count alone.
    if (c.action != "unchanged") items.push_back(Json(c));
  }
  Json out = Json::object();
  out["digest"] = plan.digest;
  out["summary"] = std::move(summary);
  out["note"] = "Facts missing from the file are left alone; nothing is ever deleted by importing.";
  out["items"] = std::move(items);
  return out;
}

// Plans anew from the facts as they are now, so one that changed in the app after the preview
// comes out stale here although the digest still matches. Changes are stored one by one: a failure
// goes into `failed`, the loop goes on, and what was stored before it stays.
db::DbResult<Json> apply_facts_file(const std::string& db_path, const std::string& facts_folder,
                                const std::vector<std::string>& watched_folders, const std::string& digest) {
  VTRY_VOID(check_facts_folder_outside_vault(facts_folder, watched_folders));
  const std::string text = VTRY(read_facts_file(facts_folder));
  // Checked before anything is stored, and on the same string that is planned below, so the text
  // applied is the text that was previewed.
  if (util::sha256_hex(text) != digest) {
    return std::unexpected(query("facts.md changed since you previewed it. Preview the import again."));
  }
  const FactsFilePlan plan = VTRY(plan_facts_file_import(db_path, text));
  auto identical = VTRY(db::facts::IdenticalIndex::load(db_path));
  std::uint64_t created = 0, updated = 0, stale = 0, errors = 0;
  Json failed = Json::array();
  // Takes failures met while storing; `errors` counts the blocks that the plan itself refused.
  auto fail = [&](const FactsFileChange& c, std::string error) {
    Json entry = Json::object();
    entry["label"] = c.label;
    entry["line"] = c.line;
    entry["error"] = std::move(error);
    failed.push_back(std::move(entry));
  };
  for (const auto& c : plan.changes) {
    // Stale and error blocks have Kind::None, so they are counted here and match neither branch
    // below.
    if (c.action == "stale") ++stale;
    if (c.action == "error") ++errors;
    const ChangeApply& a = c.apply;
    if (a.kind == ChangeApply::Kind::Create) {
      Json args = Json::object();
      args["domain"] = a.domain;
      args["kind"] = a.kind_name;
      args["statement"] = a.statement;
      args["fields"] = a.fields;
      args["tags"] = a.tags;
      args["sources"] = Json::array({{{"file", kUserSource}}});
      auto proposed = db::facts::propose_fact(db_path, args, std::string(db::facts::kActorFactsFile), std::nullopt,
                                              &identical);
      if (!proposed) {
        fail(c, db::db_error_message(proposed.error()));
        continue;
      }
      // A block that matches a fact the user already rejected creates nothing.
      if ((*proposed)["status"] == "duplicate") {
        fail(c, (*proposed)["message"].get<std::string>());
        continue;
      }
      const Json& fact = (*proposed)["fact"];
      if ((*proposed)["status"] == "proposed" && fact.contains("id") && fact["id"].is_string()) {
        // The new fact is confirmed right after it is proposed, with an empty set of edits so its
        // values stay as proposed.
        const Json no_edits = Json::object();
        auto confirmed = db::facts::confirm_fact(db_path, fact["id"].get<std::string>(), &no_edits,
                                                 db::facts::kActorFactsFile);
        if (!confirmed) {
          fail(c, db::db_error_message(confirmed.error()));
          continue;
        }
      }
      ++created;
    } else if (a.kind == ChangeApply::Kind::Update) {
      // Empty when only the domain or the kind changed, so edit_fact is called just when it has
      // something to write.
      if (!a.patch.empty()) {
        if (auto edited = db::facts::edit_fact(db_path, a.id, &a.patch); !edited) {
          fail(c, db::db_error_message(edited.error()));
          continue;
        }
      }
      if (a.new_domain || a.new_kind) {
        if (auto moved = db::facts::recategorize_fact(db_path, a.id, a.new_domain, a.new_kind); !moved) {
          fail(c, db::db_error_message(moved.error()));
          continue;
        }
      }
      ++updated;
    }
  }
  bool refreshed = false;
  // Rewriting the file would wipe edits that weren't applied, so it waits until no block is stale,
  // refused or failed. The fresh text carries new revs; a block just updated would otherwise keep
  // its old rev line and read as stale at the next import.
  if (stale == 0 && errors == 0 && failed.empty()) {
    const std::string fresh = VTRY(render_facts_file(db_path));
    // The changes are stored by now, so a failed write shows as refreshed_file false and doesn't
    // fail the import.
    refreshed = write_facts_file(facts_folder, fresh).has_value();
  }
  Json out = Json::object();
  out["created"] = created;
  out["updated"] = updated;
  out["stale"] = stale;
  out["error"] = errors;
  out["failed"] = std::move(failed);
  out["refreshed_file"] = refreshed;
  return out;
}

}  // namespace mirrors::facts_mirror
