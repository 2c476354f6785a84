/*
 * Keeps named secrets either in the desktop keyring through libsecret or as one private file each,
 * behind the same interface. The first credential_store() call probes the keyring and falls back
 * to files; that choice stays in a mutex-guarded slot until set_credential_store replaces it. In
 * both stores create() returns an entry it finds instead of overwriting it, while set() replaces
 * it. The two stores do not consult each other, so an entry written to one is not found through
 * the other.
 */
#include "platform/credential_store.hpp"

#include <cerrno>
#include <mutex>

#include <libsecret/secret.h>

#include "platform/known_folders.hpp"
#include "platform/secure_file.hpp"
#include "util/mutex.hpp"

namespace platform {

namespace {

constexpr std::string_view kCredentialService = "velmorant-drive";

class FileCredentialStore final : public CredentialStore {
 public:
  explicit FileCredentialStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

  std::expected<std::optional<std::string>, std::string> get(std::string_view entry) override {
    auto data = read_file(path_for(entry));
    if (!data) {
      // Also covers a folder that does not exist yet, since dir_ is made only by create() and
      // set().
      if (data.error() == std::errc::no_such_file_or_directory) return std::optional<std::string>{};
      return std::unexpected(data.error().message());
    }
    return std::optional<std::string>(std::move(*data));
  }

  std::expected<std::string, std::string> create(std::string_view entry, std::string_view secret) override {
    auto made = create_private_dirs(dir_);
    if (!made) return std::unexpected(made.error());
    // The exclusive creation settles a race between writers: true means this call made the file,
    // false that the entry was already there, in which case its stored secret is read and returned
    // in place of `secret`.
    auto created = create_private_file_exclusive(path_for(entry), secret);
    if (!created) return std::unexpected(created.error());
    if (*created) return std::string(secret);
    auto existing = get(entry);
    if (!existing) return std::unexpected(existing.error());
    // The file can be removed between the refused creation and the read; that is reported as an
    // error, not retried.
    if (!*existing) return std::unexpected(std::string("credential entry vanished while being created"));
    return **existing;
  }

  std::expected<void, std::string> set(std::string_view entry, std::string_view secret) override {
    auto made = create_private_dirs(dir_);
    if (!made) return made;
    return write_file_synced(path_for(entry), secret, FileMode::Private);
  }

 private:
  std::filesystem::path path_for(std::string_view entry) const {
    // Entry names are the system's own constants; anything else is kept to a
    // plain file name so it can never leave the folder.
    std::string name;
    // "db-encryption-key" stays as it is, while "a/b" becomes "a_b". Names that differ only in
    // replaced characters share one file.
    for (char c : entry) {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '_' || c == '.';
      name.push_back(plain ? c : '_');
    }
    // "." and ".." pass the loop unchanged but name folders, so they become "_." and "_.."; an
    // empty name becomes "_".
    if (name.empty() || name == "." || name == "..") name = "_" + name;
    return dir_ / name;
  }

  std::filesystem::path dir_;
};

const SecretSchema* velmorant_schema() {
  // The attribute names must match those passed to the lookup and store calls below, and the null
  // entry ends the list. With DONT_MATCH_NAME, items are found by their attributes alone, whatever
  // schema name they were stored under.
  static const SecretSchema schema = {
      "com.projectvelmorant.app.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Takes ownership of `error`: the message is copied before the error is freed. Null is accepted,
// because set() also comes here when the store call returns false without setting an error.
std::string take_error(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

class SecretServiceStore final : public CredentialStore {
 public:
  std::expected<std::optional<std::string>, std::string> get(std::string_view entry) override {
    const std::string user(entry);
    const std::string service(kCredentialService);
    GError* error = nullptr;
    // The attributes are variadic name and value pairs that must end with nullptr. They need
    // terminated C strings, which a string_view does not promise, hence the copies above.
    gchar* secret = secret_password_lookup_sync(velmorant_schema(), nullptr, &error, "service", service.c_str(),
                                                "user", user.c_str(), nullptr);
    // Checked before the result, because a null secret means "no such entry" only when no error
    // was set.
    if (error != nullptr) return std::unexpected(take_error(error));
    if (secret == nullptr) return std::optional<std::string>{};
    std::string value(secret);
    // The secret belongs to libsecret's allocator and must go back through this call, which also
    // wipes it; `value` is already a separate copy.
    secret_password_free(secret);
    return std::optional<std::string>(std::move(value));
  }

  std::expected<std::string, std::string> create(std::string_view entry, std::string_view secret) override {
    // The keyring has no create-if-absent; serialise creators in this process
    // and read back what is stored, so concurrent creators agree.
    static util::Mutex create_mutex;
    // The mutex is static, so all instances share it. set() does not take it: a direct set() may
    // still come between these steps, and the final read then returns what that call stored.
    util::MutexLock lock(create_mutex);
    auto existing = get(entry);
    if (!existing) return std::unexpected(existing.error());
    if (*existing) return **existing;
    auto stored = set(entry, secret);
    if (!stored) return std::unexpected(stored.error());
    auto back = get(entry);
    if (!back) return std::unexpected(back.error());
    if (!*back) return std::unexpected(std::string("stored credential could not be read back"));
    return **back;
  }

  std::expected<void, std::string> set(std::string_view entry, std::string_view secret) override {
    const std::string user(entry);
    const std::string service(kCredentialService);
    const std::string label = "Velmorant Rozor " + user;
    const std::string value(secret);
    GError* error = nullptr;
    // libsecret updates an item whose attributes already match, which is what makes this a
    // replacement and not a second item.
    const gboolean ok = secret_password_store_sync(velmorant_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                   value.c_str(), nullptr, &error, "service", service.c_str(),
                                                   "user", user.c_str(), nullptr);
    if (error != nullptr || !ok) return std::unexpected(take_error(error));
    return {};
  }
};

// The process's store, made on first use.
struct StoreSlot {
  util::Mutex mutex;
  std::shared_ptr<CredentialStore> store GUARDED_BY(mutex);
};
StoreSlot& store_slot() {
  static StoreSlot slot;
  return slot;
}

}  // namespace

std::shared_ptr<CredentialStore> make_file_credential_store(std::filesystem::path dir) {
  return std::make_shared<FileCredentialStore>(std::move(dir));
}

namespace {

// nullptr when no Secret Service answers on the session bus.
std::shared_ptr<CredentialStore> make_secret_service_store() {
  // Without a session bus there is no Secret Service; don't let GIO try to
  // autolaunch one.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus == nullptr || *bus == '\0') return nullptr;
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (error != nullptr || service == nullptr) {
    if (error != nullptr) g_error_free(error);
    return nullptr;
  }
  // The service was fetched only to see whether it answers; the store's own calls pass no service
  // object, so this reference is dropped.
  g_object_unref(service);
  // The service object answers even when no keyring daemon runs; a lookup shows
  // whether the daemon is really there.
  auto store = std::make_shared<SecretServiceStore>();
  // Tests whether the call worked, not whether the entry exists: a missing entry is still a
  // successful lookup, and only an error rejects the keyring.
  if (!store->get("velmorant-probe")) return nullptr;
  return store;
}

}  // namespace

std::shared_ptr<CredentialStore> credential_store() {
  auto& slot = store_slot();
  // Held during the probe as well, so threads that arrive together on first use wait and get the
  // same store.
  util::MutexLock lock(slot.mutex);
  if (!slot.store) {
    slot.store = make_secret_service_store();
    if (!slot.store) slot.store = make_file_credential_store(config_base_dir() / "credentials");
  }
  return slot.store;
}

void set_credential_store(std::shared_ptr<CredentialStore> store) {
  auto& slot = store_slot();
  util::MutexLock lock(slot.mutex);
  // After nullptr the next credential_store() call probes again. Callers that already hold the
  // previous store keep it alive and go on using it.
  slot.store = std::move(store);
}

}  // namespace platform
