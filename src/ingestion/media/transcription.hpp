#pragma once
// Speech in audio and video files turned into a transcript with whisper.cpp's
// whisper-cli and its English tiny model.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "ingestion/media/audio_decode.hpp"
#include "ingestion/media/media_tools.hpp"

namespace ingestion {

// "Transcript of {name}:\n{text}\n" ("(No speech detected)" when whisper-cli
// wrote nothing), or an error text. whisper-cli is taken from PATH, else from
// <base>/models/bin, else fetched once (checked against its pinned SHA-256);
// the model lives in <base>/models. Blocks for the whole run.
[[nodiscard]] std::expected<std::string, std::string> transcribe_media(const std::filesystem::path& media,
                                                                       const std::filesystem::path& base_folder,
                                                                       const ProgressFn& progress);

// For tests: not for other modules.
struct TranscriptionOptions {
  DownloadSource whisper_archive;  // an archive holding whisper-cli (or main) and its shared libraries
  DownloadSource whisper_model;    // ggml-tiny.en.bin
  AudioPrepOptions audio;
  std::optional<std::string> path_env;  // PATH to search; the process's own when unset
  std::chrono::milliseconds budget{1'800'000};
  std::chrono::milliseconds poll{3'000};
};

// The defaults of this build: the process's PATH and the pinned downloads.
TranscriptionOptions default_transcription_options();

// transcribe_media with these options.
[[nodiscard]] std::expected<std::string, std::string> transcribe_media(const std::filesystem::path& media,
                                                                       const std::filesystem::path& base_folder,
                                                                       const ProgressFn& progress,
                                                                       const TranscriptionOptions& options);

}  // namespace ingestion
