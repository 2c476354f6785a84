#pragma once
// The OS credential store: libsecret when a Secret Service answers on the
// session bus, otherwise one 0600 file per entry in a 0700 folder
// "credentials" under the base folder. Entries live under the service
// "velmorant-drive"; callers name the entry ("db-encryption-key", ...).
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The stored secret; nothing when the entry does not exist. Any other failure
  // (locked keyring, bus error, unreadable file) is an error, never "nothing".
  [[nodiscard]] virtual std::expected<std::optional<std::string>, std::string> get(std::string_view entry) = 0;
  // Stores a secret for an entry that does not exist yet. Returns the secret
  // that is stored afterwards: when another writer created the entry first,
  // that writer's secret, so two racing creators agree on one value.
  [[nodiscard]] virtual std::expected<std::string, std::string> create(std::string_view entry,
                                                                       std::string_view secret) = 0;
  // Replaces the secret of an entry.
  [[nodiscard]] virtual std::expected<void, std::string> set(std::string_view entry, std::string_view secret) = 0;
};

// The process's store, chosen once: libsecret when a Secret Service answers,
// else the file store under config_base_dir()/credentials.
std::shared_ptr<CredentialStore> credential_store();

// For tests: not for other modules.
// Tests replace the process's store (nullptr restores the default choice).
void set_credential_store(std::shared_ptr<CredentialStore> store);
std::shared_ptr<CredentialStore> make_file_credential_store(std::filesystem::path dir);

}  // namespace platform
