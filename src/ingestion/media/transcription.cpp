/*
 * Turns a media file into an English transcript by running whisper-cli as a child process.
 * transcribe_media first secures the program and then the model, using local copies where present
 * and pinned downloads otherwise. It then has the media decoded to a temporary WAV file, runs the
 * program on it and reads back the text file the program writes. The order matters: the slow
 * decoding starts only once both tools are in place, and both temporary files are removed after
 * the run whatever its outcome.
 */
#include "ingestion/media/transcription.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "ingestion/formats/extraction_utils.hpp"
#include "ingestion/media/media_build_settings.hpp"
#include "platform/child_process.hpp"
#include "platform/secure_file.hpp"
#include "util/console.hpp"
#include "util/text.hpp"

namespace ingestion {

namespace fs = std::filesystem;

namespace {

// Used only in messages; the release actually fetched is decided by the archive URL and digest in
// the options.
constexpr std::string_view kWhisperVersion = "v1.7.6";
constexpr std::string_view kModelName = "ggml-tiny.en.bin";

// The second test catches versioned names: "libx.so" matches by its ending, "libx.so.1" by the
// ".so." inside it.
bool is_shared_library(std::string_view name) {
  return name.ends_with(".so") || name.find(".so.") != std::string_view::npos;
}

std::string archive_error_text(const ArchiveError& e) {
  switch (e.kind) {
    case ArchiveError::Kind::Open: return "Cannot open whisper archive: " + e.message;
    case ArchiveError::Kind::Invalid: return "Invalid whisper archive: " + e.message;
    case ArchiveError::Kind::ReadEntry: return "Zip read error: " + e.message;
    case ArchiveError::Kind::Create: return fmt::format("Cannot write {}: {}", e.path, e.message);
    case ArchiveError::Kind::Copy: return "Zip extract failed: " + e.message;
  }
  return e.message;
}

// Copies the value, because the pointer from getenv may stop being valid when the environment
// changes. An unset PATH gives nullopt, and find_on_path then finds nothing.
std::optional<std::string> process_path() {
  const char* p = std::getenv("PATH");
  return p ? std::optional<std::string>(p) : std::nullopt;
}

// whisper-cli in the tools folder, else where the user installed it on PATH,
// else fetched into the tools folder.
[[nodiscard]] std::expected<fs::path, std::string> ensure_whisper(const fs::path& bin, const ProgressFn& progress,
                                                                  const TranscriptionOptions& options) {
  const fs::path local = bin / "whisper-cli";
  if (::access(local.c_str(), X_OK) == 0) return local;
  // A PATH given in the options replaces the process's own and is not added to it, so a caller can
  // fix exactly which folders are searched.
  if (auto found = find_on_path("whisper-cli", options.path_env ? options.path_env : process_path())) return *found;

  if (options.whisper_archive.url.empty())
    return std::unexpected(fmt::format(
        "whisper-cli was not found on PATH or in {}, and this build downloads none: install whisper.cpp's "
        "whisper-cli (release {}) on PATH or put it in that folder",
        bin.string(), kWhisperVersion));
  report_progress(progress, fmt::format("Downloading whisper-cli {} (one-time, ~3.5MB)...", kWhisperVersion));
  // The neutral extension fits because extraction recognises ZIP or tar from the content, not from
  // the name.
  const fs::path archive = bin / "whisper-bin-linux-x64.archive";
  if (auto fetched = download_verified(options.whisper_archive, archive, progress); !fetched)
    return std::unexpected(fetched.error());
  report_progress(progress, "Extracting whisper-cli and runtime libraries...");
  auto written = extract_archive_members(
      archive, bin,
      [](const std::string& name) -> std::optional<std::string> {
        // Keeps the part after the last slash: in "build/bin/main" that slash is at index 9, so
        // substr(10) gives "main". A name without a slash is kept whole.
        const std::string last = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
        // Both program names are stored as whisper-cli, the one name that the checks here and
        // later calls look for.
        if (last == "main" || last == "whisper-cli") return std::string("whisper-cli");
        if (is_shared_library(last)) return last;
        return std::nullopt;
      },
      [](const std::string& name) { return name == "whisper-cli" ? 0755u : 0644u; });
  if (!written) return std::unexpected(archive_error_text(written.error()));
  // Extraction also succeeds when nothing was picked, so the list has to be searched for the
  // program.
  if (std::find(written->begin(), written->end(), "whisper-cli") == written->end())
    return std::unexpected(std::string("whisper-bin-linux-x64 archive did not contain whisper-cli"));
  std::error_code ec;
  // The archive has served its purpose by now. A failed removal is ignored, as a leftover archive
  // does not stop whisper-cli from running.
  fs::remove(archive, ec);
  if (::access(local.c_str(), X_OK) != 0)
    return std::unexpected(std::string("Downloaded whisper.cpp archive but whisper-cli was not found after extraction"));
  util::console::out("whisper-cli ready at " + local.string());
  return local;
}

}  // namespace

TranscriptionOptions default_transcription_options() {
  TranscriptionOptions options;
  options.audio = default_audio_prep_options();
  options.whisper_archive = {std::string(media_build_settings::kWhisperArchiveUrl),
                             std::string(media_build_settings::kWhisperArchiveSha256), {}};
  options.whisper_model = {std::string(media_build_settings::kWhisperModelUrl),
                           std::string(media_build_settings::kWhisperModelSha256), {}};
  return options;
}

std::expected<std::string, std::string> transcribe_media(const fs::path& media, const fs::path& base_folder,
                                                         const ProgressFn& progress) {
  return transcribe_media(media, base_folder, progress, default_transcription_options());
}

std::expected<std::string, std::string> transcribe_media(const fs::path& media, const fs::path& base_folder,
                                                         const ProgressFn& progress,
                                                         const TranscriptionOptions& options) {
  // The file name is empty when the path ends in a slash; the whole path is then shown. This name
  // also heads the transcript.
  const std::string name = media.filename().empty() ? media.string() : util::lossy_utf8(media.filename().string());
  report_progress(progress, "Transcribing media file: " + name);
  report_progress(progress, "Checking whisper-cli runtime...");

  const fs::path models = base_folder / "models";
  const fs::path bin = models / "bin";
  std::error_code ec;
  fs::create_directories(bin, ec);
  if (ec) return std::unexpected("Cannot create bin directory: " + ec.message());
  auto whisper = ensure_whisper(bin, progress, options);
  if (!whisper) return std::unexpected(whisper.error());

  report_progress(progress, "Checking Whisper model...");
  // Creating bin above has already made this parent folder, and create_directories does not treat
  // an existing folder as an error.
  fs::create_directories(models, ec);
  if (ec) return std::unexpected("Cannot create models directory: " + ec.message());
  const fs::path model = models / std::string(kModelName);
  // Presence is enough here, because download_verified puts a file at this path only after its
  // digest matched. A model placed by hand is used as it stands.
  if (!fs::exists(model, ec)) {
    if (options.whisper_model.url.empty())
      return std::unexpected(fmt::format(
          "The Whisper model {} is missing, and this build downloads none: put whisper.cpp's {} there",
          model.string(), kModelName));
    report_progress(progress, fmt::format("Downloading Whisper model {} (~75MB, one-time)...", kModelName));
    if (auto fetched = download_verified(options.whisper_model, model, progress); !fetched)
      return std::unexpected(fetched.error());
    util::console::out("Whisper model ready at " + model.string());
  }

  report_progress(progress, "Preparing audio for Whisper (16 kHz mono WAV)...");
  // The WAV file belongs to this function from here on, so later failures must be stored in
  // answer, not returned early, or the file would be left behind.
  auto wav = decode_audio_to_wav(media, bin, progress, options.audio);
  if (!wav) return std::unexpected(wav.error());

  const unsigned cores = std::thread::hardware_concurrency();
  // hardware_concurrency gives 0 when the count is unknown, which becomes 4. Otherwise 4 is the
  // ceiling: 2 cores give 2 threads, 16 give 4.
  const unsigned threads = cores == 0 ? 4 : std::min(cores, 4u);
  fs::path out_base = *wav;
  // whisper-cli adds ".txt" to the name passed with -of, so "x.wav" becomes the base "x" and the
  // transcript "x.txt". The unique WAV name thus keeps parallel runs apart.
  out_base.replace_extension();
  fs::path transcript_path = out_base;
  transcript_path += ".txt";

  platform::ChildOptions child;
  child.working_dir = bin;
  child.timeout = options.budget;
  child.poll = options.poll;
  child.capture_stderr = true;
  child.on_poll = [&](long long seconds) {
    report_progress(progress, fmt::format("Transcribing with whisper-cli... {}s elapsed", seconds));
  };
  // Error output goes to the console line by line; a failed run's answer holds just the exit code,
  // so the details are found there.
  child.on_stderr_line = [](const std::string& line) { util::console::out("whisper-cli: " + line); };
  auto run = platform::run_child(whisper->string(),
                       {"-m", model.string(), "-f", wav->string(), "-l", "en", "-t", std::to_string(threads), "-otxt",
                        "-of", out_base.string()},
                       child);

  // Each outcome below is stored here so that control still reaches the two removals at the end.
  std::expected<std::string, std::string> answer;
  if (!run) {
    switch (run.error().kind) {
      case platform::ChildFailure::Start:
        answer = std::unexpected(fmt::format("Failed to run whisper-cli at {}: {}", whisper->string(), run.error().message));
        break;
      case platform::ChildFailure::Wait:
      case platform::ChildFailure::Ended:
        answer = std::unexpected("Failed while waiting for whisper-cli: " + run.error().message);
        break;
      case platform::ChildFailure::Timeout:
        // The cast drops fractions of a second: a budget of 90,500 ms is reported as 90.
        answer = std::unexpected(fmt::format("whisper-cli exceeded the {}-second budget (killed)",
                                             std::chrono::duration_cast<std::chrono::seconds>(options.budget).count()));
        break;
    }
  } else if (run->exit_code() != 0) {
    answer = std::unexpected(fmt::format("whisper-cli failed (exit {})", run->exit_code()));
  } else {
    // A transcript that cannot be read is treated like one holding only white space: the answer is
    // still a success and says that no speech was detected.
    auto text = platform::read_file(transcript_path);
    const std::string transcript = text ? std::string(util::trim(util::lossy_utf8(*text))) : std::string();
    answer = transcript.empty() ? fmt::format("Transcript of {}:\n(No speech detected)\n", name)
                                : fmt::format("Transcript of {}:\n{}\n", name, transcript);
    report_progress(progress, "Transcription complete");
    util::console::out("Transcription complete for " + name);
  }
  // Removing a file that does not exist is no error, so this also suits runs that ended before a
  // transcript was written. Other removal errors are ignored, so they cannot replace the answer.
  fs::remove(*wav, ec);
  fs::remove(transcript_path, ec);
  return answer;
}

}  // namespace ingestion
