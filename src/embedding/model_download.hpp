#pragma once
// Fetching a sentence model's files into the model cache: HTTPS only, each
// file written to a temporary sibling and renamed into place only when it is
// complete and well-formed, so a broken download never looks like a model.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace embedding {

struct ModelFile {
  std::string name;                   // also its name in the model folder
  std::optional<std::string> sha256;  // lower-case hex; checked when given
  std::uint64_t size = 0;             // expected size in bytes; 0 = not known
};

struct ModelSource {
  std::string name;      // folder name under the cache
  std::string base_url;  // files are fetched from base_url + "/" + file name
  std::vector<ModelFile> files;
  // Certificate authorities to trust instead of the system's (a mirror or a
  // test server with a certificate of its own); empty: the system's.
  std::string ca_file;
};

// all-MiniLM-L6-v2 from its public repository at a pinned revision.
ModelSource all_minilm_l6_v2_source();

// True when every file of the source exists in `dir`.
bool model_files_present(const ModelSource& source, const std::filesystem::path& dir);

// Downloads the missing files of `source` into `dir` (which must exist).
// Refuses any scheme but https, checks size and digest when known, and checks that config.json,
// tokenizer.json and model.safetensors parse and agree before the last file is
// renamed into place. Progress goes to the console when asked for.
[[nodiscard]] std::expected<void, std::string> download_model_files(const ModelSource& source,
                                                                    const std::filesystem::path& dir,
                                                                    bool show_progress);

}  // namespace embedding
