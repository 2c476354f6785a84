#pragma once
// Audio for the speech-to-text program: any audio or video file becomes a
// 16 kHz mono 16-bit WAV file, decoded in-process with the FFmpeg libraries,
// or, when that fails or yields nothing, converted by the ffmpeg program.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ingestion/media/media_tools.hpp"

namespace ingestion {

struct AudioPrepOptions {
  DownloadSource ffmpeg_archive;             // fetched only when no ffmpeg is found
  std::optional<std::string> path_env;       // PATH to search; the process's own when unset
  std::chrono::milliseconds decode_budget{600'000};
  std::chrono::milliseconds convert_budget{600'000};
  std::chrono::milliseconds convert_poll{250};
};

// The defaults: the process's PATH, the pinned ffmpeg archive of this build.
AudioPrepOptions default_audio_prep_options();

// Writes a new temporary WAV file ("velmorant-whisper-{uuid}.wav" in the
// temporary folder) and answers its path, or an error text. The caller
// deletes the file.
[[nodiscard]] std::expected<std::filesystem::path, std::string> decode_audio_to_wav(
    const std::filesystem::path& media, const std::filesystem::path& tools_folder, const ProgressFn& progress,
    const AudioPrepOptions& options);

// For tests: not for other modules.
// decode_audio_to_wav with the default options.
[[nodiscard]] std::expected<std::filesystem::path, std::string> decode_audio_to_wav(
    const std::filesystem::path& media, const std::filesystem::path& tools_folder, const ProgressFn& progress);

// Interleaved samples of `channels` channels to one channel (the mean of each
// frame; a short last frame is still divided by `channels`).
std::vector<float> mix_to_mono(std::span<const float> interleaved, unsigned channels);

// Linear interpolation to 16,000 samples per second.
std::vector<float> resample_to_16k(std::span<const float> samples, std::uint32_t rate);

// 16-bit value of a sample: clamped to [-1, 1], scaled by 32767, truncated;
// a NaN sample is silence.
std::int16_t pcm16_sample(float sample);

// Writes a 16 kHz mono PCM WAV file, created new (never over an existing file).
[[nodiscard]] std::expected<void, std::string> write_wav_16k_mono(const std::filesystem::path& path,
                                                                  std::span<const float> samples);

}  // namespace ingestion
