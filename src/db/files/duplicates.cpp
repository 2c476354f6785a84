#include "db/files/duplicates.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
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

constexpr std::size_t kListed = 50;
constexpr std::size_t kMissingListed = 25;
constexpr std::size_t kBlock = 65536;

// SHA-256 of the whole file in 64 KiB blocks; none when it cannot be read to the end.
std::optional<std::string> hash_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::vector<char> buffer(kBlock, 0);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = in.gcount();
    if (got > 0 && EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(got)) != 1) return std::nullopt;
  }
  if (in.bad() || !in.eof()) return std::nullopt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return std::nullopt;
  return util::to_hex(std::span<const std::uint8_t>(digest, length));
}

std::optional<std::string> name_key(std::string_view path) {
  const auto last = path.rfind('/');
  if (last == std::string_view::npos) return std::nullopt;
  const std::string_view file = path.substr(last + 1);
  const std::string_view head = path.substr(0, last);
  const auto before = head.rfind('/');
  const std::string_view folder = before == std::string_view::npos ? head : head.substr(before + 1);
  return util::to_lower(folder) + "/" + util::to_lower(file);
}

util::Json root_json(const std::vector<std::string>& roots, std::string_view path) {
  auto root = root_for_path(roots, path);
  return root ? util::Json(*root) : util::Json(nullptr);
}

}  // namespace

std::optional<std::string> root_for_path(const std::vector<std::string>& roots, std::string_view path) {
  const std::string* best = nullptr;
  for (const auto& root : roots) {
    std::string_view form = root;
    while (!form.empty() && form.back() == '/') form.remove_suffix(1);
    const bool holds = path == form || (path.size() > form.size() && path.starts_with(form) && path[form.size()] == '/');
    if (holds && (!best || root.size() >= best->size())) best = &root;
  }
  return best ? std::optional<std::string>(*best) : std::nullopt;
}

std::string root_label_for_path(const std::vector<std::string>& roots, std::string_view path) {
  return root_for_path(roots, path).value_or("(outside any root)");
}

std::optional<ContentKey> content_key(const ScannedFile& file, const std::optional<std::string>& hash,
                                      bool size_shared) {
  if (file.size == 0) return ContentKey{0, "empty"};
  if (hash) return ContentKey{file.size, *hash};
  if (!size_shared) return ContentKey{file.size, "unique:" + file.path};
  return std::nullopt;
}

util::Json scan_duplicates(const std::vector<ScannedFile>& files, const std::vector<std::string>& missing,
                           const std::vector<std::string>& roots, Connection& conn, std::uint64_t bytes_hashed,
                           std::uint64_t budget) {
  std::map<std::uint64_t, std::vector<std::size_t>> by_size;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i].size != 0) by_size[files[i].size].push_back(i);
  }
  std::vector<std::optional<std::string>> hashes(files.size());
  std::uint64_t over_budget = 0, unreadable = 0;
  auto lookup = conn.prepare(
      "SELECT content_hash FROM file_content_hashes WHERE file_path = ? AND last_modified = ? AND file_size = ?");
  for (const auto& [size, members] : by_size) {
    if (members.size() < 2) continue;
    for (std::size_t index : members) {
      const auto& file = files[index];
      if (lookup && lookup->reset() && lookup->bind_all(file.path, file.modified, static_cast<std::int64_t>(file.size))) {
        if (auto row = lookup->step(); row && *row) {
          hashes[index] = lookup->column_text(0);
          continue;
        }
      }
      if (bytes_hashed + file.size > budget) {
        ++over_budget;
        continue;
      }
      auto hash = hash_file(file.path);
      if (!hash) {
        ++unreadable;
        continue;
      }
      bytes_hashed += file.size;
      if (auto store = conn.prepare(
              "INSERT OR REPLACE INTO file_content_hashes (file_path, content_hash, last_modified, file_size) VALUES "
              "(?, ?, ?, ?)")) {
        if (store->bind_all(file.path, *hash, file.modified, static_cast<std::int64_t>(file.size))) (void)store->run();
      }
      hashes[index] = std::move(hash);
    }
  }

  // Identical groups: equal (size, hash); members by path, groups by reclaimable bytes.
  std::map<ContentKey, std::vector<std::size_t>> by_content;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (hashes[i]) by_content[{files[i].size, *hashes[i]}].push_back(i);
  }
  struct Group {
    std::uint64_t size;
    std::vector<std::size_t> members;
    std::uint64_t reclaimable() const { return (members.size() - 1) * size; }
  };
  std::vector<Group> identical;
  for (auto& [key, members] : by_content) {
    if (members.size() < 2) continue;
    std::stable_sort(members.begin(), members.end(),
                     [&](std::size_t a, std::size_t b) { return files[a].path < files[b].path; });
    identical.push_back({key.first, members});
  }
  std::stable_sort(identical.begin(), identical.end(), [&](const Group& a, const Group& b) {
    if (a.reclaimable() != b.reclaimable()) return a.reclaimable() > b.reclaimable();
    return files[a.members.front()].path < files[b.members.front()].path;
  });
  std::uint64_t redundant_copies = 0, redundant_bytes = 0;
  std::int64_t redundant_chunks = 0;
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
    redundant_chunks += sum - largest;
    std::string key;
    for (const auto& label : labels) key += (key.empty() ? "" : " + ") + label;
    ++by_roots[key];
  }

  // Diverged groups: same name key, two or more contents.
  std::map<std::string, std::vector<std::size_t>> by_name;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (auto key = name_key(files[i].path)) by_name[*key].push_back(i);
  }
  std::uint64_t not_verified_groups = 0;
  util::Json diverged = util::Json::array();
  std::uint64_t diverged_count = 0;
  for (const auto& [name, members] : by_name) {
    if (members.size() < 2) continue;
    std::vector<ContentKey> keys;
    bool unknown = false;
    for (std::size_t m : members) {
      const bool shared = files[m].size != 0 && by_size[files[m].size].size() >= 2;
      auto key = content_key(files[m], hashes[m], shared);
      if (!key) {
        unknown = true;
        break;
      }
      keys.push_back(*key);
    }
    if (unknown) {
      ++not_verified_groups;
      continue;
    }
    if (std::set<ContentKey>(keys.begin(), keys.end()).size() < 2) continue;
    ++diverged_count;
    if (diverged.size() == kListed) continue;
    std::vector<ContentKey> seen;
    util::Json list = util::Json::array();
    for (std::size_t k = 0; k < members.size(); ++k) {
      const auto& file = files[members[k]];
      auto found = std::find(seen.begin(), seen.end(), keys[k]);
      if (found == seen.end()) {
        seen.push_back(keys[k]);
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
    group["name"] = name;
    group["files"] = std::move(list);
    diverged.push_back(std::move(group));
  }

  util::Json identical_json = util::Json::array();
  for (std::size_t i = 0; i < identical.size() && i < kListed; ++i) {
    const auto& g = identical[i];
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
    identical_json.push_back(std::move(group));
  }
  util::Json roots_count = util::Json::object();
  for (const auto& [key, n] : by_roots) roots_count[key] = n;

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
  summary["not_verified_over_budget"] = over_budget;
  summary["unreadable"] = unreadable;
  summary["diverged_groups_not_verified"] = not_verified_groups;
  summary["complete"] = over_budget == 0 && unreadable == 0;

  util::Json missing_sample = util::Json::array();
  for (std::size_t i = 0; i < missing.size() && i < kMissingListed; ++i) missing_sample.push_back(missing[i]);
  util::Json report = util::Json::object();
  report["summary"] = std::move(summary);
  report["identical_groups"] = std::move(identical_json);
  report["identical_groups_truncated"] = identical.size() > kListed;
  report["diverged_groups"] = std::move(diverged);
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

DbResult<util::Json> find_duplicate_files(const std::string& db_path, std::uint64_t hash_budget_bytes) {
  const auto inventory = VTRY(list_ingested_files(db_path));
  std::vector<std::string> roots;
  for (const auto& root : VTRY(list_watch_roots(db_path))) {
    if (root["root_id"].is_string()) roots.push_back(root["root_id"].get<std::string>());
  }
  std::vector<ScannedFile> files;
  std::vector<std::string> missing;
  for (const auto& entry : inventory) {
    auto path_it = entry.find("path");
    if (path_it == entry.end() || !path_it->is_string()) continue;
    const std::string path = path_it->get<std::string>();
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      missing.push_back(path);
      continue;
    }
    ScannedFile file{path, {}, 0, 0};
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
  VTRY_VOID(conn.exec(
      "CREATE TABLE IF NOT EXISTS file_content_hashes (file_path TEXT PRIMARY KEY, content_hash TEXT NOT NULL, "
      "last_modified TEXT NOT NULL, file_size INTEGER NOT NULL, hashed_at DATETIME DEFAULT CURRENT_TIMESTAMP)"));
  return scan_duplicates(files, missing, roots, conn, 0, hash_budget_bytes);
}

}  // namespace db::duplicates
