/*
 * Issues bearer tokens, finds the agent behind one, and revokes and lists them. A token is matched
 * by hashing the presented text with SHA-256 and looking up the hex digest, so creation and
 * verification must hash the same thing: the encoded text, not the raw bytes. The digest doubles
 * as the token id that listing hands out and revocation takes back. Revoked rows stay in the table
 * with revoked_at set.
 */
#include "db/agents/agent_tokens.hpp"

#include "db/core/connection.hpp"
#include "db/core/store_support.hpp"
#include "db/core/write_when_free.hpp"
#include "util/expected.hpp"
#include "util/hash.hpp"
#include "util/time.hpp"

namespace db {

namespace {

// Base64url without padding (RFC 4648 section 5).
std::string base64url_encode(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Four characters per three bytes, rounded up for a partial group: 32 bytes give (128 + 2) / 3 =
  // 43.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // Leftover bytes fill the high end of the 24-bit group, and the unused low bits are zero. One
  // byte gives two characters, two bytes give three: 32 bytes are ten full groups and two bytes
  // over, so 40 + 3 characters.
  if (bytes.size() - i == 1) {
    std::uint32_t v = bytes[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

}  // namespace

DbResult<std::string> create_agent_token(const std::string& db_path, const std::string& agent_id,
                                         const std::optional<std::string>& label) {
  std::string token = base64url_encode(util::random_bytes(32));
  std::string digest = util::sha256_hex(token);
  auto conn = VTRY(open_store(db_path));
  auto stmt = VTRY(conn.prepare("INSERT INTO agent_tokens (token_hash, agent_id, label) VALUES (?, ?, ?)"));
  VTRY_VOID(stmt.bind_all(digest, agent_id, label));
  VTRY_VOID(stmt.run());
  return token;
}

DbResult<std::optional<std::string>> verify_agent_token(const std::string& db_path, const std::string& token) {
  std::string digest = util::sha256_hex(token);
  auto conn = VTRY(open_store(db_path));
  std::optional<std::string> agent;
  {
    // The block ends the select before the same connection is used for writing.
    auto stmt = VTRY(conn.prepare("SELECT agent_id FROM agent_tokens WHERE token_hash = ? AND revoked_at IS NULL"));
    VTRY_VOID(stmt.bind(1, digest));
    auto row = VTRY(stmt.step());
    // Unknown and revoked tokens look alike to the caller: an empty optional, no error, and no
    // last use written.
    if (!row) return std::optional<std::string>();
    agent = stmt.column_text(0);
  }
  // A failed refresh of the last use must not cost the agent its identity,
  // nor may the call wait behind another writer for it.
  const std::string now = util::format_sql_timestamp(std::chrono::system_clock::now());
  (void)write_when_free(conn, db_path, "when a token of agent '" + *agent + "' was last used",
                        [digest, now](Connection& c) -> SqlResult<void> {
                          // The condition lets last_used_at only move forward, so an update that
                          // lands after a newer one changes nothing. The lambda holds its own
                          // copies of digest and now and does not lean on this call's locals.
                          auto upd = c.prepare(
                              "UPDATE agent_tokens SET last_used_at = ? WHERE token_hash = ? AND (last_used_at IS "
                              "NULL OR last_used_at < ?)");
                          if (!upd) return std::unexpected(upd.error());
                          if (auto bound = upd->bind_all(now, digest, now); !bound) return std::unexpected(bound.error());
                          return upd->run();
                        });
  return agent;
}

DbResult<void> revoke_agent_token(const std::string& db_path, const std::string& token_id) {
  auto conn = VTRY(open_store(db_path));
  // The test on revoked_at keeps the time of the first revocation when the call is repeated.
  auto stmt = VTRY(conn.prepare(
      "UPDATE agent_tokens SET revoked_at = CURRENT_TIMESTAMP WHERE token_hash = ? AND revoked_at IS NULL"));
  VTRY_VOID(stmt.bind(1, token_id));
  VTRY_VOID(stmt.run());
  return {};
}

DbResult<std::vector<util::Json>> list_agent_tokens(const std::string& db_path) {
  auto conn = VTRY(open_store(db_path));
  auto stmt = VTRY(conn.prepare(
      "SELECT token_hash, agent_id, label, created_at, last_used_at, revoked_at FROM agent_tokens ORDER BY "
      "created_at DESC"));
  std::vector<util::Json> out;
  for (;;) {
    auto row = VTRY(stmt.step());
    if (!row) break;
    // created_at has a default but no NOT NULL, so a null is possible; one such row fails the
    // whole listing.
    if (stmt.is_null(3)) return std::unexpected(DbError::query("agent token row without created_at"));
    util::Json rec = util::Json::object();
    rec["token_id"] = stmt.column_text(0);
    rec["agent_id"] = stmt.column_text(1);
    rec["label"] = text_or_null(stmt, 2);
    rec["created_at"] = stmt.column_text(3);
    rec["last_used_at"] = text_or_null(stmt, 4);
    rec["revoked_at"] = text_or_null(stmt, 5);
    out.push_back(std::move(rec));
  }
  return out;
}

DbResult<bool> agent_has_token(const std::string& db_path, const std::string& agent_id) {
  auto conn = VTRY(open_store(db_path));
  auto stmt = VTRY(conn.prepare("SELECT 1 FROM agent_tokens WHERE agent_id = ? LIMIT 1"));
  VTRY_VOID(stmt.bind(1, agent_id));
  auto row = VTRY(stmt.step());
  return row;
}

}  // namespace db
