/*
 * Fills a model folder with whichever files of a source are not there yet. Each missing file is
 * fetched under a temporary name in the same folder, and the complete set, old files and new, is
 * then parsed together. Only after that check are the temporary files renamed, so a failed fetch
 * or check adds nothing under a final name. Errors travel back as text in the expected result, and
 * the list of pending renames drives both the clean-up and the final step.
 */
#include "embedding/model_download.hpp"

#include <map>

#include <fmt/format.h>

#include "embedding/encoder.hpp"
#include "embedding/tokenizer.hpp"
#include "net/https_client.hpp"
#include "util/console.hpp"
#include "util/expected.hpp"
#include "util/hash.hpp"

namespace embedding {

namespace {

constexpr std::string_view kRepository = "https://huggingface.co/sentence-transformers/all-MiniLM-L6-v2/resolve/";
// A fixed commit rather than a branch name, so the sizes and digests listed with the files keep
// describing the same bytes.
constexpr std::string_view kRevision = "c9745ed1d9f207416be6d2e6f8de32d1f16199bf";

// A file larger than this is never a model file of ours, even where the
// source does not say its size.
constexpr std::uint64_t kMaxModelFileBytes = std::uint64_t{2} << 30;

// Fetches one file to `target` and turns each kind of failure into a message naming the file, path
// or URL concerned. Removing a partial target is left to the caller.
[[nodiscard]] std::expected<void, std::string> fetch(const std::string& url, const std::filesystem::path& target,
                                       const ModelFile& file, const std::string& ca_file, bool show_progress) {
  net::HttpsRequest request;
  request.ca_file = ca_file;
  request.max_bytes = file.size != 0 ? file.size : kMaxModelFileBytes;
  request.file_mode = 0644;
  int last_decile = -1;
  if (show_progress) {
    request.on_progress = [&](std::uint64_t now, std::uint64_t total) {
      if (total == 0) return;
      // Integer division gives whole tenths, and a line is printed only when the tenth changes: 25
      // MB of 90 MB gives 250 / 90 = 2, shown as 20%.
      const int decile = static_cast<int>(now * 10 / total);
      if (decile == last_decile) return;
      last_decile = decile;
      util::console::out(fmt::format("Downloading {}: {}% ({:.1f} of {:.1f} MB)", file.name, decile * 10,
                                     static_cast<double>(now) / 1e6, static_cast<double>(total) / 1e6));
    };
  }
  auto fetched = net::fetch_to_file(url, target, request, file.sha256);
  if (!fetched) {
    const net::FetchError& e = fetched.error();
    switch (e.kind) {
      case net::FetchFailure::Save:
        return std::unexpected(fmt::format("cannot create {}: {}", target.string(), e.message));
      case net::FetchFailure::Write:
        return std::unexpected(fmt::format("cannot write {}", target.string()));
      case net::FetchFailure::TooLarge:
        return std::unexpected(fmt::format("{} is larger than the expected {} bytes", file.name, request.max_bytes));
      case net::FetchFailure::DigestMismatch:
        return std::unexpected(fmt::format("{} has an unexpected SHA-256 digest {}", file.name, e.sha256));
      default:
        return std::unexpected(fmt::format("download of {} failed: {}", url, e.message));
    }
  }
  // The byte cap only stops files that are too long. This catches short ones, such as 600 bytes of
  // an expected 612, even when the source gives no digest.
  if (file.size != 0 && fetched->bytes != file.size) {
    return std::unexpected(fmt::format("{} has {} bytes, expected {}", file.name, fetched->bytes, file.size));
  }
  return {};
}

// The model's files agree with each other: the tokenizer reads, and the
// weights hold every tensor in the shape the config gives.
[[nodiscard]] std::expected<void, std::string> check_model(const std::map<std::string, std::filesystem::path>& paths) {
  // Uses find rather than operator[], so a name the source lacks becomes an error instead of an
  // empty path.
  const auto path_of = [&](const std::string& name) -> std::expected<std::filesystem::path, std::string> {
    auto it = paths.find(name);
    if (it == paths.end()) return std::unexpected(fmt::format("the model has no {}", name));
    return it->second;
  };
  // Loaded first because the weights are checked against the shapes it gives.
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
      .ca_file = {},
  };
}

// The error_code overload makes a path that cannot be examined count as absent instead of
// throwing. Only existence is tested, not size or digest.
bool model_files_present(const ModelSource& source, const std::filesystem::path& dir) {
  std::error_code ec;
  for (const ModelFile& f : source.files) {
    if (!std::filesystem::is_regular_file(dir / f.name, ec)) return false;
  }
  return true;
}

std::expected<void, std::string> download_model_files(const ModelSource& source, const std::filesystem::path& dir,
                                                      bool show_progress) {
  if (!source.base_url.starts_with("https://")) {
    return std::unexpected(fmt::format("refusing to download the model over a non-HTTPS address: {}", source.base_url));
  }
  std::map<std::string, std::filesystem::path> paths;
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> pending;  // temp, final
  // Also runs after some renames have succeeded: those temporary names are gone by then, so
  // removing them does nothing and the files already in place stay.
  const auto discard = [&] {
    std::error_code ec;
    for (const auto& [temp, final_path] : pending) std::filesystem::remove(temp, ec);
  };
  // One random tag per call keeps two downloads into the same folder from writing to the same
  // temporary file.
  const std::string tag = util::to_hex(util::random_bytes(6));
  for (const ModelFile& file : source.files) {
    const std::filesystem::path final_path = dir / file.name;
    std::error_code ec;
    if (std::filesystem::is_regular_file(final_path, ec)) {
      paths[file.name] = final_path;
      continue;
    }
    const std::filesystem::path temp = dir / fmt::format(".{}.{}.part", file.name, tag);
    // Recorded before the fetch starts, so that discard also removes a partly written file.
    pending.emplace_back(temp, final_path);
    if (show_progress) util::console::out(fmt::format("Downloading embedding model file {}", file.name));
    if (auto fetched = fetch(source.base_url + "/" + file.name, temp, file, source.ca_file, show_progress); !fetched) {
      discard();
      return fetched;
    }
    // Points at the temporary file, since the check below runs before anything is renamed.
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

}  // namespace embedding
