/*
 * Builds a JSON report of indexed files whose content is repeated or has drifted apart.
 * find_duplicate_files lists the indexed paths, takes size and modification time from disk, and
 * hands the regular files to scan_duplicates, which hashes, groups and then formats. The steps
 * share one vector of ScannedFile and refer to its entries by index, so it must keep its order
 * until the report is built. Hashing has to come first, because both groupings read the Hashes it
 * returns. A file that cannot be read, or does not fit the budget, is counted and does not fail
 * the run.
 */
#include "db/files/duplicates.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <set>

#include "db/files/file_inventory.hpp"
#include "db/core/store_support.hpp"
#include "db/files/watch_roots.hpp"
#include "util/hash.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace db::duplicates {

namespace {

// One indexed path found as a regular file. Later steps name it by its position in the vector, and
// modified is part of the cache key, so a change in how that text is formatted makes each cached
// hash miss.
struct ScannedFile {
  std::string path;
  std::string modified;  // local RFC 3339; empty when unreadable
  std::int64_t chunks = 0;
  std::uint64_t size = 0;
};

// (size, "empty" | hash | "unique:<path>") or none when the content is unknown.
using ContentKey = std::pair<std::uint64_t, std::string>;

// These two limits cap the lists in the report only. The summary counts cover every group and
// every missing file.
constexpr std::size_t kListed = 50;
constexpr std::size_t kMissingListed = 25;
constexpr std::size_t kBlock = 65536;

// SHA-256 of the whole file in 64 KiB blocks; none when it cannot be read to the end.
std::optional<std::string> hash_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  util::Sha256Stream digest;
  std::vector<char> buffer(kBlock, 0);
  // The last read usually comes up short and sets the fail bit, yet gcount still holds the bytes
  // it got, so they are digested before the loop ends. A file of 100000 bytes gives 65536 and then
  // 34464.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = in.gcount();
    if (got > 0) digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  // A loop that stopped before the end of the file has digested only a prefix, and that hash could
  // match a file that really is that short.
  if (in.bad() || !in.eof()) return std::nullopt;
  return util::to_hex(digest.finish());
}

// The key is the lower-cased last folder and file name: "/a/Notes/Plan.md" and "/b/notes/plan.md"
// both give "notes/plan.md". A path without a slash has no folder to compare and gets no key;
// "/x.md" has an empty folder and gives "/x.md".
std::optional<std::string> name_key(std::string_view path) {
  const auto last = path.rfind('/');
  if (last == std::string_view::npos) return std::nullopt;
  const std::string_view file = path.substr(last + 1);
  const std::string_view head = path.substr(0, last);
  const auto before = head.rfind('/');
  const std::string_view folder = before == std::string_view::npos ? head : head.substr(before + 1);
  return util::to_lower(folder) + "/" + util::to_lower(file);
}

// A path outside the roots becomes JSON null here, while the summary counts use the text label of
// root_label_for_path.
util::Json root_json(const std::vector<std::string>& roots, std::string_view path) {
  auto root = root_for_path(roots, path);
  return root ? util::Json(*root) : util::Json(nullptr);
}

}  // namespace

// Tests every root and keeps the longest one that holds the path, so a root nested in another wins
// for the files below it. The result is the root as stored, with its trailing slashes.
std::optional<std::string> root_for_path(const std::vector<std::string>& roots, std::string_view path) {
  const std::string* best = nullptr;
  for (const auto& root : roots) {
    std::string_view form = root;
    while (!form.empty() && form.back() == '/') form.remove_suffix(1);
    // The byte after the root must be a slash, so "/data/notes" holds "/data/notes/a.md" but not
    // "/data/notes2/a.md". A root of "/" is trimmed to empty text and so holds each path that
    // starts with a slash.
    const bool holds = path == form || (path.size() > form.size() && path.starts_with(form) && path[form.size()] == '/');
    // Lengths are compared on the stored text, and on a tie the later root in the list wins.
    if (holds && (!best || root.size() >= best->size())) best = &root;
  }
  return best ? std::optional<std::string>(*best) : std::nullopt;
}

std::string root_label_for_path(const std::vector<std::string>& roots, std::string_view path) {
  return root_for_path(roots, path).value_or("(outside any root)");
}

namespace {

// Gives a file an identity that can be compared without having read each file. A size no other
// file has proves the content differs from the rest, so the path can stand in for a hash. With a
// shared size and no hash nothing can be said, and the result is none.
std::optional<ContentKey> content_key(const ScannedFile& file, const std::optional<std::string>& hash,
                                      bool size_shared) {
  if (file.size == 0) return ContentKey{0, "empty"};
  if (hash) return ContentKey{file.size, *hash};
  if (!size_shared) return ContentKey{file.size, "unique:" + file.path};
  return std::nullopt;
}

// The hash step's outcome: a hash for each file whose content is known, and
// the counts of files left unread.
struct Hashes {
  // An entry stays empty for an empty file, for a size that occurs once, and for a file over
  // budget or unreadable. content_key tells these cases apart with the help of files_of_size.
  std::vector<std::optional<std::string>> of_file;     // by index into the file list
  std::map<std::uint64_t, std::size_t> files_of_size;  // non-empty sizes only
  std::uint64_t over_budget = 0;
  std::uint64_t unreadable = 0;
};

// Hashes every non-empty file that shares its size with another, from the
// cache where path, modification text and size still match, else from disk
// while the byte budget lasts; fresh hashes go into the cache.
Hashes hash_shared_sizes(const std::vector<ScannedFile>& files, Connection& conn, std::uint64_t bytes_hashed,
                         std::uint64_t budget) {
  Hashes out;
  out.of_file.resize(files.size());
  // An ordered map, so small sizes are hashed first and a limited budget settles as many files as
  // it can before it reaches the large ones.
  std::map<std::uint64_t, std::vector<std::size_t>> by_size;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i].size != 0) by_size[files[i].size].push_back(i);
  }
  for (const auto& [size, members] : by_size) out.files_of_size[size] = members.size();
  auto lookup = conn.prepare(
      "SELECT content_hash FROM file_content_hashes WHERE file_path = ? AND last_modified = ? AND file_size = ?");
  for (const auto& [size, members] : by_size) {
    // A size that occurs once cannot have an identical copy, so that file is never opened.
    if (members.size() < 2) continue;
    for (std::size_t index : members) {
      const auto& file = files[index];
      // A lookup that could not be prepared, reset or bound counts as a cache miss, and the file
      // is then read from disk. A hit costs nothing from the budget.
      if (lookup && lookup->reset() && lookup->bind_all(file.path, file.modified, static_cast<std::int64_t>(file.size))) {
        if (auto row = lookup->step(); row && *row) {
          out.of_file[index] = lookup->column_text(0);
          continue;
        }
      }
      // The test comes before the read, so a file is hashed whole or not at all. With a budget of
      // 100 and files of 30, 30, 50 and 50 bytes, the first two bring the sum to 60, and 60 + 50
      // exceeds 100, so both larger files are counted as over budget. On the next run the small
      // ones come from the cache and 50 + 50 just fits.
      if (bytes_hashed + file.size > budget) {
        ++out.over_budget;
        continue;
      }
      auto hash = hash_file(file.path);
      if (!hash) {
        ++out.unreadable;
        continue;
      }
      // Only files read to the end are charged; an unreadable one leaves the budget as it was.
      bytes_hashed += file.size;
      // Storing is best effort: when it fails the hash still serves this run, and a later run has
      // to read the file again. Each hash is stored as soon as it is known, so the work is kept
      // file by file.
      if (auto store = conn.prepare(
              "INSERT OR REPLACE INTO file_content_hashes (file_path, content_hash, last_modified, file_size) VALUES "
              "(?, ?, ?, ?)")) {
        if (store->bind_all(file.path, *hash, file.modified, static_cast<std::int64_t>(file.size))) (void)store->run();
      }
      // The move comes last because the insert above still reads the hash.
      out.of_file[index] = std::move(hash);
    }
  }
  return out;
}

// Two or more files with the same content. reclaimable keeps one copy and counts the rest, so
// three copies of 1000 bytes give 2000; it needs at least one member, or the unsigned subtraction
// would wrap.
struct IdenticalGroup {
  std::uint64_t size;
  std::vector<std::size_t> members;  // by path
  std::uint64_t reclaimable() const { return (members.size() - 1) * size; }
};

// Files of equal size and hash, groups by reclaimable bytes (largest first).
std::vector<IdenticalGroup> group_identical(const std::vector<ScannedFile>& files, const Hashes& hashes) {
  std::map<ContentKey, std::vector<std::size_t>> by_content;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Only hashed files take part, so empty files are never reported as identical copies.
    if (hashes.of_file[i]) by_content[{files[i].size, *hashes.of_file[i]}].push_back(i);
  }
  std::vector<IdenticalGroup> identical;
  for (auto& [key, members] : by_content) {
    if (members.size() < 2) continue;
    std::stable_sort(members.begin(), members.end(),
                     [&](std::size_t a, std::size_t b) { return files[a].path < files[b].path; });
    identical.push_back({key.first, members});
  }
  // Groups that free the same number of bytes are ordered by their first path, which relies on the
  // members having been sorted above. This keeps the report's order the same from run to run.
  std::stable_sort(identical.begin(), identical.end(), [&](const IdenticalGroup& a, const IdenticalGroup& b) {
    if (a.reclaimable() != b.reclaimable()) return a.reclaimable() > b.reclaimable();
    return files[a.members.front()].path < files[b.members.front()].path;
  });
  return identical;
}

// members and keys run in parallel: keys[k] is the content of the file at members[k].
struct DivergedGroup {
  std::string name;
  std::vector<std::size_t> members;
  std::vector<ContentKey> keys;  // one per member
};

struct DivergedGroups {
  std::vector<DivergedGroup> groups;  // by name key
  std::uint64_t not_verified = 0;     // name groups with a member of unknown content
};

// Files with the same name key and two or more contents.
DivergedGroups group_diverged(const std::vector<ScannedFile>& files, const Hashes& hashes) {
  // Members are added in the order of the file list, and that order later decides which content
  // becomes variant 1.
  std::map<std::string, std::vector<std::size_t>> by_name;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (auto key = name_key(files[i].path)) by_name[*key].push_back(i);
  }
  DivergedGroups out;
  for (const auto& [name, members] : by_name) {
    if (members.size() < 2) continue;
    std::vector<ContentKey> keys;
    bool unknown = false;
    for (std::size_t m : members) {
      const auto same_size = hashes.files_of_size.find(files[m].size);
      // Empty files are left out of files_of_size, so the size is checked for zero first and
      // content_key then treats them all as one content.
      const bool shared = files[m].size != 0 && same_size != hashes.files_of_size.end() && same_size->second >= 2;
      auto key = content_key(files[m], hashes.of_file[m], shared);
      // One member of unknown content leaves the whole name group undecided. It is counted once,
      // however many such members it has, and is not listed as diverged.
      if (!key) {
        unknown = true;
        break;
      }
      keys.push_back(*key);
    }
    if (unknown) {
      ++out.not_verified;
      continue;
    }
    // Equal keys mean equal content, so a group with one distinct key holds plain copies and is no
    // divergence.
    if (std::set<ContentKey>(keys.begin(), keys.end()).size() < 2) continue;
    out.groups.push_back({name, members, std::move(keys)});
  }
  return out;
}

util::Json identical_group_json(const IdenticalGroup& g, const std::vector<ScannedFile>& files,
                                const std::vector<std::string>& roots) {
  util::Json list = util::Json::array();
  for (std::size_t m : g.members) {
    util::Json item = util::Json::object();
    item["path"] = files[m].path;
    item["chunks"] = files[m].chunks;
    item["root"] = root_json(roots, files[m].path);
    list.push_back(std::move(item));
  }
  util::Json group = util::Json::object();
  group["size_bytes"] = g.size;
  group["copies"] = static_cast<std::uint64_t>(g.members.size());
  group["redundant_bytes"] = g.reclaimable();
  group["files"] = std::move(list);
  return group;
}

// Members numbered by content variant in order of first appearance.
util::Json diverged_group_json(const DivergedGroup& g, const std::vector<ScannedFile>& files,
                               const std::vector<std::string>& roots) {
  // The position of a key in this list, plus one, is its variant number. Contents A, B, A are
  // numbered 1, 2, 1.
  std::vector<ContentKey> seen;
  util::Json list = util::Json::array();
  for (std::size_t k = 0; k < g.members.size(); ++k) {
    const auto& file = files[g.members[k]];
    auto found = std::find(seen.begin(), seen.end(), g.keys[k]);
    if (found == seen.end()) {
      seen.push_back(g.keys[k]);
      // push_back may move the elements and invalidate the iterator, so it is taken anew.
      found = seen.end() - 1;
    }
    util::Json item = util::Json::object();
    item["path"] = file.path;
    item["variant"] = static_cast<std::uint64_t>(found - seen.begin()) + 1;
    item["size_bytes"] = file.size;
    item["chunks"] = file.chunks;
    item["modified"] = file.modified;
    item["root"] = root_json(roots, file.path);
    list.push_back(std::move(item));
  }
  util::Json group = util::Json::object();
  group["name"] = g.name;
  group["files"] = std::move(list);
  return group;
}

// The summary counts and the first kListed groups of each kind.
util::Json duplicates_report(const std::vector<ScannedFile>& files, const std::vector<std::string>& missing,
                             const std::vector<std::string>& roots, const Hashes& hashes,
                             const std::vector<IdenticalGroup>& identical, const DivergedGroups& diverged) {
  std::uint64_t redundant_copies = 0, redundant_bytes = 0;
  std::int64_t redundant_chunks = 0;
  // Counts the identical groups by the set of roots their members lie in, which shows whether
  // copies sit within one root or are spread over several.
  std::map<std::string, std::uint64_t> by_roots;
  for (const auto& g : identical) {
    redundant_copies += g.members.size() - 1;
    redundant_bytes += g.reclaimable();
    std::int64_t sum = 0, largest = std::numeric_limits<std::int64_t>::min();
    std::set<std::string> labels;
    for (std::size_t m : g.members) {
      sum += files[m].chunks;
      largest = std::max(largest, files[m].chunks);
      labels.insert(root_label_for_path(roots, files[m].path));
    }
    // The copy with the most chunks is taken as the one to keep. Chunk counts of 4, 6 and 5 add 15
    // - 6 = 9 to the total.
    redundant_chunks += sum - largest;
    std::string key;
    // The set has removed repeated labels and sorted them, so the same roots give the same key
    // whatever the order of the members, such as "/a + /b".
    for (const auto& label : labels) key += (key.empty() ? "" : " + ") + label;
    ++by_roots[key];
  }
  util::Json identical_json = util::Json::array();
  for (std::size_t i = 0; i < identical.size() && i < kListed; ++i) {
    identical_json.push_back(identical_group_json(identical[i], files, roots));
  }
  util::Json diverged_json = util::Json::array();
  for (std::size_t i = 0; i < diverged.groups.size() && i < kListed; ++i) {
    diverged_json.push_back(diverged_group_json(diverged.groups[i], files, roots));
  }
  util::Json roots_count = util::Json::object();
  for (const auto& [key, n] : by_roots) roots_count[key] = n;
  const auto diverged_count = static_cast<std::uint64_t>(diverged.groups.size());

  util::Json summary = util::Json::object();
  summary["indexed_files"] = static_cast<std::uint64_t>(files.size() + missing.size());
  summary["present_on_disk"] = static_cast<std::uint64_t>(files.size());
  summary["missing_on_disk"] = static_cast<std::uint64_t>(missing.size());
  summary["identical_groups"] = static_cast<std::uint64_t>(identical.size());
  summary["redundant_copies"] = redundant_copies;
  summary["redundant_bytes"] = redundant_bytes;
  summary["chunks_in_redundant_copies"] = redundant_chunks;
  summary["identical_groups_by_roots"] = std::move(roots_count);
  summary["diverged_groups"] = diverged_count;
  summary["not_verified_over_budget"] = hashes.over_budget;
  summary["unreadable"] = hashes.unreadable;
  summary["diverged_groups_not_verified"] = diverged.not_verified;
  // True only when each file that needed a hash got one; otherwise groups may be absent or too
  // small.
  summary["complete"] = hashes.over_budget == 0 && hashes.unreadable == 0;

  util::Json missing_sample = util::Json::array();
  for (std::size_t i = 0; i < missing.size() && i < kMissingListed; ++i) missing_sample.push_back(missing[i]);
  util::Json report = util::Json::object();
  report["summary"] = std::move(summary);
  report["identical_groups"] = std::move(identical_json);
  report["identical_groups_truncated"] = identical.size() > kListed;
  report["diverged_groups"] = std::move(diverged_json);
  report["diverged_groups_truncated"] = diverged_count > kListed;
  report["missing_on_disk_sample"] = std::move(missing_sample);
  report["watch_roots"] = roots;
  report["notes"] = util::Json::array(
      {"Read-only: nothing was indexed, changed, moved or deleted.",
       "Only files sharing a size with another file are read. Cloud-backed folders (Rozor, OneDrive "
       "files-on-demand) may download those files to hash them.",
       "If complete is false, run again: hashes are cached, so it continues where it stopped."});
  return report;
}

// The report over files already listed; never fails. `bytes_hashed` is the
// running count of this run.
util::Json scan_duplicates(const std::vector<ScannedFile>& files, const std::vector<std::string>& missing,
                           const std::vector<std::string>& roots, Connection& conn, std::uint64_t bytes_hashed,
                           std::uint64_t budget) {
  const Hashes hashes = hash_shared_sizes(files, conn, bytes_hashed, budget);
  const auto identical = group_identical(files, hashes);
  const auto diverged = group_diverged(files, hashes);
  return duplicates_report(files, missing, roots, hashes, identical, diverged);
}

}  // namespace

// Errors from the inventory, the watch roots, the store or the creation of the cache table end the
// call. Once scanning starts, trouble with a single file is only counted.
DbResult<util::Json> find_duplicate_files(const std::string& db_path, std::uint64_t hash_budget_bytes) {
  const auto inventory = VTRY(list_ingested_files(db_path));
  const std::vector<std::string> roots = watch_root_ids(VTRY(list_watch_roots(db_path)));
  std::vector<ScannedFile> files;
  std::vector<std::string> missing;
  for (const auto& entry : inventory) {
    auto path_it = entry.find("path");
    // An entry without a text path cannot be checked on disk and is left out of all counts.
    if (path_it == entry.end() || !path_it->is_string()) continue;
    const std::string path = path_it->get<std::string>();
    struct stat st{};
    // stat follows symbolic links, so a link to a regular file counts as present. A directory or
    // other special file under the path is listed as missing.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      missing.push_back(path);
      continue;
    }
    ScannedFile file{path, {}, 0, 0};
    // The count stays 0 when the entry has no integer for it.
    if (auto chunks = entry.find("chunks_count"); chunks != entry.end() && chunks->is_number_integer()) {
      file.chunks = chunks->get<std::int64_t>();
    }
    struct stat again{};
    if (::stat(path.c_str(), &again) == 0) {
      file.size = static_cast<std::uint64_t>(again.st_size);
      file.modified = util::format_rfc3339_local(again.st_mtim);
    }
    files.push_back(std::move(file));
  }
  auto conn = VTRY(open_store(db_path));
  // The table must exist before the scan, whose lookup and inserts name it. file_path is the
  // primary key, so a fresh hash replaces the older row for the same path.
  VTRY_VOID(conn.exec(
      "CREATE TABLE IF NOT EXISTS file_content_hashes (file_path TEXT PRIMARY KEY, content_hash TEXT NOT NULL, "
      "last_modified TEXT NOT NULL, file_size INTEGER NOT NULL, hashed_at DATETIME DEFAULT CURRENT_TIMESTAMP)"));
  return scan_duplicates(files, missing, roots, conn, 0, hash_budget_bytes);
}

}  // namespace db::duplicates
