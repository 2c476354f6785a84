/*
 * Reads and writes a small JSON record of the last used paths, port and switches. Loading goes
 * from read_file through parse_last_known_config, which accepts the record as a whole or not at
 * all. Changes are read-modify-write: the saving functions load the current record, alter some
 * fields and write the complete record back through write_config_file. Write results are dropped
 * on purpose, so callers cannot tell whether a save reached the disk.
 */
#include "platform/last_config.hpp"

#include "platform/known_folders.hpp"
#include "platform/secure_file.hpp"
#include "util/json.hpp"

namespace platform {

namespace {

constexpr std::string_view kLastConfigFileName = "last_config.json";
constexpr std::string_view kPreviousConfigFileName = "last_config.previous.json";

using util::Json;

// A u16 port: only a non-negative integer literal in range; 4000.0, -1 and
// "4000" are not ports.
bool read_port(const Json& v, std::optional<std::uint16_t>& out) {
  // Null is valid and leaves `out` empty, matching how the serializer writes an absent value. A
  // false result makes the parser refuse the whole record.
  if (v.is_null()) return true;
  if (!v.is_number_unsigned()) return false;
  const auto n = v.get<std::uint64_t>();
  // Checked on the 64-bit value, before narrowing: 65535 passes, while 65536 is refused instead of
  // wrapping to 0.
  if (n > 65535) return false;
  out = static_cast<std::uint16_t>(n);
  return true;
}

bool read_flag(const Json& v, std::optional<bool>& out) {
  if (v.is_null()) return true;
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

Json nullable(const std::optional<bool>& v) { return v ? Json(*v) : Json(nullptr); }

void write_config_file(const std::filesystem::path& path, const LastKnownConfig& config) {
  (void)write_file_synced(path, serialize_last_known_config(config), FileMode::Private);
}

}  // namespace

std::filesystem::path last_config_path() {
  return config_base_dir() / kSettingsFolderName / kLastConfigFileName;
}

std::string serialize_last_known_config(const LastKnownConfig& config) {
  Json j = Json::object();
  j["db_path"] = config.db_path;
  j["watch_path"] = config.watch_path;
  j["mcp_port"] = config.mcp_port ? Json(*config.mcp_port) : Json(nullptr);
  j["mcp_enabled"] = nullable(config.mcp_enabled);
  j["mcp_lan_access"] = nullable(config.mcp_lan_access);
  return util::dump_json(j, 2);
}

// The two paths are required, though they may be empty texts. The other three keys may be missing
// or null, and both cases leave the field empty; keys not named here are ignored and so disappear
// at the next save.
std::optional<LastKnownConfig> parse_last_known_config(std::string_view text) {
  auto parsed = util::parse_json_unique_keys(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& j = *parsed;
  LastKnownConfig config;
  const auto db = j.find("db_path");
  const auto watch = j.find("watch_path");
  if (db == j.end() || !db->is_string() || watch == j.end() || !watch->is_string()) return std::nullopt;
  config.db_path = db->get<std::string>();
  config.watch_path = watch->get<std::string>();
  if (auto it = j.find("mcp_port"); it != j.end() && !read_port(*it, config.mcp_port)) return std::nullopt;
  if (auto it = j.find("mcp_enabled"); it != j.end() && !read_flag(*it, config.mcp_enabled)) return std::nullopt;
  if (auto it = j.find("mcp_lan_access"); it != j.end() && !read_flag(*it, config.mcp_lan_access)) {
    return std::nullopt;
  }
  return config;
}

std::optional<LastKnownConfig> load_last_config() {
  auto bytes = read_file(last_config_path());
  if (!bytes) return std::nullopt;
  return parse_last_known_config(*bytes);
}

void save_last_config(std::string_view db_path, std::string_view watch_path, std::uint16_t mcp_port) {
  const auto path = last_config_path();
  // Must be read before the write below, because the two switches are not parameters and survive
  // only by being carried over.
  const auto loaded = load_last_config();
  LastKnownConfig next;
  next.db_path = db_path;
  next.watch_path = watch_path;
  next.mcp_port = mcp_port;
  next.mcp_enabled = loaded ? loaded->mcp_enabled : std::nullopt;
  // A loaded record keeps its value, even an empty one; the explicit false applies only when no
  // record could be loaded.
  next.mcp_lan_access = loaded ? loaded->mcp_lan_access : std::optional<bool>(false);

  (void)create_private_dirs(path.parent_path());

  // Keep the old file once when the database changes, so the previous database
  // can be found again. Linux paths are compared byte for byte.
  if (auto old_bytes = read_file(path)) {
    // Only a record that parses is kept, and its bytes are copied unchanged. Saving the same
    // database again leaves the earlier copy alone, while going from A to B to C leaves B's record
    // there. This has to come before the write below, which replaces the old file.
    if (auto old = parse_last_known_config(*old_bytes); old && old->db_path != next.db_path) {
      (void)write_file_synced(path.parent_path() / kPreviousConfigFileName, *old_bytes, FileMode::Private);
    }
  }
  write_config_file(path, next);
}

void persist_mcp_enabled(bool enabled) {
  auto config = load_last_config();
  // A file that exists but does not parse is also left untouched; there are no paths to write back
  // with the switch.
  if (!config) return;
  config->mcp_enabled = enabled;
  write_config_file(last_config_path(), *config);
}

void persist_mcp_lan_access(bool allowed) {
  auto config = load_last_config();
  if (!config) return;
  config->mcp_lan_access = allowed;
  write_config_file(last_config_path(), *config);
}

}  // namespace platform
