#include "embedding/model_download.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "embedding/encoder.hpp"
#include "embedding/tokenizer.hpp"
#include "util/console.hpp"
#include "util/expected.hpp"
#include "util/hash.hpp"
#include "util/system_error.hpp"

namespace ingestion {

namespace {

constexpr std::string_view kRepository = "https://huggingface.co/sentence-transformers/all-MiniLM-L6-v2/resolve/";
constexpr std::string_view kRevision = "c9745ed1d9f207416be6d2e6f8de32d1f16199bf";

struct Download {
  int fd = -1;
  std::string file_name;
  std::uint64_t written = 0;
  std::uint64_t limit = 0;  // 0: no limit known
  bool write_failed = false;
  EVP_MD_CTX* digest = nullptr;
  bool show_progress = false;
  int last_decile = -1;
};

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* d = static_cast<Download*>(user);
  const std::size_t n = size * count;
  if (d->limit != 0 && d->written + n > d->limit) return 0;  // larger than the file can be
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(d->fd, data + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      d->write_failed = true;
      return 0;
    }
    done += static_cast<std::size_t>(w);
  }
  EVP_DigestUpdate(d->digest, data, n);
  d->written += n;
  return n;
}

int on_progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* d = static_cast<Download*>(user);
  if (!d->show_progress || total <= 0) return 0;
  const int decile = static_cast<int>(now * 10 / total);
  if (decile != d->last_decile) {
    d->last_decile = decile;
    util::console::out(fmt::format("Downloading {}: {}% ({:.1f} of {:.1f} MB)", d->file_name, decile * 10,
                                   static_cast<double>(now) / 1e6, static_cast<double>(total) / 1e6));
  }
  return 0;
}

std::expected<void, std::string> fetch(const std::string& url, const std::filesystem::path& target,
                                       const ModelFile& file, bool show_progress) {
  static std::once_flag curl_once;
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  Download d;
  d.file_name = file.name;
  d.show_progress = show_progress;
  d.limit = file.size;
  d.fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (d.fd < 0) return std::unexpected(fmt::format("cannot create {}: {}", target.string(), util::errno_text(errno)));
  d.digest = EVP_MD_CTX_new();
  EVP_DigestInit_ex(d.digest, EVP_sha256(), nullptr);

  CURL* curl = curl_easy_init();
  char error_text[CURL_ERROR_SIZE] = {0};
  CURLcode rc = CURLE_FAILED_INIT;
  if (curl != nullptr) {
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https,file");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 20L);
    // A stalled transfer ends instead of holding the model slot forever.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1024L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &d);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &d);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  EVP_DigestFinal_ex(d.digest, md, &md_len);
  EVP_MD_CTX_free(d.digest);
  const bool synced = ::fsync(d.fd) == 0;
  ::close(d.fd);

  if (rc != CURLE_OK) {
    if (d.write_failed) return std::unexpected(fmt::format("cannot write {}", target.string()));
    if (d.limit != 0 && d.written >= d.limit && rc == CURLE_WRITE_ERROR) {
      return std::unexpected(fmt::format("{} is larger than the expected {} bytes", file.name, file.size));
    }
    return std::unexpected(
        fmt::format("download of {} failed: {}", url, error_text[0] != '\0' ? error_text : curl_easy_strerror(rc)));
  }
  if (!synced) return std::unexpected(fmt::format("cannot write {}", target.string()));
  if (file.size != 0 && d.written != file.size) {
    return std::unexpected(fmt::format("{} has {} bytes, expected {}", file.name, d.written, file.size));
  }
  if (file.sha256) {
    const std::string got = util::to_hex(std::span<const std::uint8_t>(md, md_len));
    if (got != *file.sha256) return std::unexpected(fmt::format("{} has an unexpected SHA-256 digest {}", file.name, got));
  }
  return {};
}

// The model's files agree with each other: the tokenizer reads, and the
// weights hold every tensor in the shape the config gives.
[[nodiscard]] std::expected<void, std::string> check_model(const std::map<std::string, std::filesystem::path>& paths) {
  const auto path_of = [&](const std::string& name) -> std::expected<std::filesystem::path, std::string> {
    auto it = paths.find(name);
    if (it == paths.end()) return std::unexpected(fmt::format("the model has no {}", name));
    return it->second;
  };
  const BertConfig config = VTRY(BertConfig::load(VTRY(path_of("config.json"))));
  VTRY(WordPieceTokenizer::load(VTRY(path_of("tokenizer.json")), 256));
  VTRY_VOID(check_bert_weights(VTRY(path_of("model.safetensors")), config));
  return {};
}

}  // namespace

ModelSource all_minilm_l6_v2_source() {
  return ModelSource{
      .name = "all-MiniLM-L6-v2",
      .base_url = std::string(kRepository) + std::string(kRevision),
      .files =
          {
              {"config.json", "953f9c0d463486b10a6871cc2fd59f223b2c70184f49815e7efbcab5d8908b41", 612},
              {"tokenizer.json", "be50c3628f2bf5bb5e3a7f17b1f74611b2561a3a27eeab05e5aa30f411572037", 466247},
              {"model.safetensors", "53aa51172d142c89d9012cce15ae4d6cc0ca6895895114379cacb4fab128d9db", 90868376},
          },
  };
}

bool model_files_present(const ModelSource& source, const std::filesystem::path& dir) {
  std::error_code ec;
  for (const ModelFile& f : source.files) {
    if (!std::filesystem::is_regular_file(dir / f.name, ec)) return false;
  }
  return true;
}

std::expected<void, std::string> download_model_files(const ModelSource& source, const std::filesystem::path& dir,
                                                      bool show_progress) {
  if (!source.base_url.starts_with("https://") && !source.base_url.starts_with("file://")) {
    return std::unexpected(fmt::format("refusing to download the model over a non-HTTPS address: {}", source.base_url));
  }
  std::map<std::string, std::filesystem::path> paths;
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> pending;  // temp, final
  const auto discard = [&] {
    std::error_code ec;
    for (const auto& [temp, final_path] : pending) std::filesystem::remove(temp, ec);
  };
  const std::string tag = util::to_hex(util::random_bytes(6));
  for (const ModelFile& file : source.files) {
    const std::filesystem::path final_path = dir / file.name;
    std::error_code ec;
    if (std::filesystem::is_regular_file(final_path, ec)) {
      paths[file.name] = final_path;
      continue;
    }
    const std::filesystem::path temp = dir / fmt::format(".{}.{}.part", file.name, tag);
    pending.emplace_back(temp, final_path);
    if (show_progress) util::console::out(fmt::format("Downloading embedding model file {}", file.name));
    if (auto fetched = fetch(source.base_url + "/" + file.name, temp, file, show_progress); !fetched) {
      discard();
      return fetched;
    }
    paths[file.name] = temp;
  }
  if (auto checked = check_model(paths); !checked) {
    discard();
    return std::unexpected("downloaded model is not usable: " + checked.error());
  }
  for (const auto& [temp, final_path] : pending) {
    std::error_code ec;
    std::filesystem::rename(temp, final_path, ec);
    if (ec) {
      discard();
      return std::unexpected(fmt::format("cannot move {} into place: {}", final_path.string(), ec.message()));
    }
  }
  if (show_progress && !pending.empty()) util::console::out(fmt::format("Embedding model {} is ready", source.name));
  return {};
}

}  // namespace ingestion
