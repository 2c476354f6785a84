/*
 * Brings a media file to 16 kHz mono 16-bit WAV for whisper-cli. decode_audio_to_wav first decodes
 * inside the process with the FFmpeg libraries, then mixes to one channel, resamples and writes.
 * When that decode fails or gives no samples, convert_with_ffmpeg runs the ffmpeg program instead,
 * downloading it if no copy is found and the options name an archive. Either way the result is a
 * new, randomly named file in the temp folder; its path goes to the caller, and nothing here
 * removes it after a success.
 */
#include "ingestion/media/audio_decode.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "platform/child_process.hpp"
#include "platform/known_folders.hpp"
#include "util/system_error.hpp"
#include "util/uuid.hpp"
#include "ingestion/media/media_build_settings.hpp"
#include "vault/file_kinds.hpp"
#include "vault/formats.hpp"

namespace ingestion {

namespace fs = std::filesystem;

AudioPrepOptions default_audio_prep_options() {
  AudioPrepOptions options;
  // Address and checksum are fixed when the program is built. An empty address means no download,
  // and convert_with_ffmpeg then asks for an installed ffmpeg.
  options.ffmpeg_archive = {std::string(media_build_settings::kFfmpegArchiveUrl),
                            std::string(media_build_settings::kFfmpegArchiveSha256), {}};
  return options;
}

// Averages instead of adding, so input within -1 to 1 stays there: 0.8 and 0.4 become 0.6, where a
// sum of 1.2 would be clipped later.
std::vector<float> mix_to_mono(std::span<const float> in, unsigned channels) {
  // Catches a count of 0 too, which would otherwise divide by zero below.
  if (channels <= 1) return {in.begin(), in.end()};
  std::vector<float> out;
  // The extra place is for an incomplete last frame: 7 samples in 3 channels make 7 / 3 + 1 = 3
  // values.
  out.reserve(in.size() / channels + 1);
  if (channels == 2) {
    std::size_t i = 0;
    for (; i + 1 < in.size(); i += 2) out.push_back((in[i] + in[i + 1]) * 0.5f);
    if (i < in.size()) out.push_back(in[i]);  // an unpaired last sample stands alone
    return out;
  }
  for (std::size_t i = 0; i < in.size(); i += channels) {
    float sum = 0;
    for (std::size_t k = i; k < std::min(in.size(), i + channels); ++k) sum += in[k];
    // An incomplete last frame is divided by the full channel count, as if its missing channels
    // were silent: a lone 0.9 in 3 channels gives 0.3.
    out.push_back(sum / static_cast<float>(channels));
  }
  return out;
}

// Linear interpolation over a single channel. Interleaved input would blend neighbouring channels,
// so mix_to_mono has to run first.
std::vector<float> resample_to_16k(std::span<const float> in, std::uint32_t rate) {
  if (in.empty()) return {};
  // Input samples per output sample: 3.0 for 48,000 Hz, 0.5 for 8,000 Hz.
  const double ratio = static_cast<double>(rate) / 16000.0;
  std::size_t n = static_cast<std::size_t>(std::floor(static_cast<double>(in.size()) / ratio));
  // Input shorter than one output step still gives a sample: 2 samples at 48,000 Hz make 0.67,
  // which floors to 0.
  if (n == 0) n = 1;
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double p = static_cast<double>(i) * ratio;
    const std::size_t k = static_cast<std::size_t>(std::floor(p));
    const float a = k < in.size() ? in[k] : 0.0f;
    // Past the end the last sample is held instead of sliding toward zero. That happens when the
    // rate goes up: 2 samples at 8,000 Hz make 4, and the fourth sits at position 1.5.
    const float b = k + 1 < in.size() ? in[k + 1] : a;
    const float frac = static_cast<float>(p - static_cast<double>(k));
    // At 24,000 Hz the ratio is 1.5, so output 1 sits at position 1.5 and becomes the midpoint of
    // in[1] and in[2].
    out[i] = (b - a) * frac + a;
  }
  return out;
}

std::int16_t pcm16_sample(float s) {
  if (std::isnan(s)) return 0;  // converting NaN to an integer is undefined
  // Clamped before the conversion, as a float outside the integer's range is undefined to convert
  // too. The scale is the same on both sides, so -1 gives -32767 and 0.5 gives 16383.
  const float clamped = std::clamp(s, -1.0f, 1.0f);
  return static_cast<std::int16_t>(std::trunc(clamped * 32767.0f));
}

namespace {

// Lowest byte first, whatever the machine's own order: 16000 is 0x3E80 and is written as 80 3E 00
// 00.
void put_le(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::string av_error(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

// The random part keeps transcriptions that run at the same time out of each other's files.
fs::path new_wav_path() { return platform::temp_dir() / fmt::format("velmorant-whisper-{}.wav", util::uuid_v4()); }

}  // namespace

// Builds the whole file in memory, then writes it. A failure may leave a partial file behind;
// decode_audio_to_wav removes it.
std::expected<void, std::string> write_wav_16k_mono(const fs::path& path, std::span<const float> samples) {
  // O_EXCL and O_NOFOLLOW make this fail if the name exists or is a link, so it writes just to a
  // file it created. Mode 0600 keeps the audio from other users.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected("Cannot create temp wav: " + util::errno_text(errno));
  const std::uint32_t data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  std::string out;
  out.reserve(44 + data_bytes);
  out += "RIFF";
  // RIFF counts what follows this field: the other 36 header bytes and the data. One second of
  // audio is 32,000 data bytes, so 32,036 here and 32,044 for the file.
  put_le(out, 36 + data_bytes, 4);
  out += "WAVEfmt ";
  // Length of the format fields that follow: 2 + 2 + 4 + 4 + 2 + 2 bytes.
  put_le(out, 16, 4);
  put_le(out, 1, 2);      // PCM
  put_le(out, 1, 2);      // mono
  put_le(out, 16000, 4);  // sample rate
  // 16,000 samples of 2 bytes each per second; it has to follow the sample rate and width if
  // either changes.
  put_le(out, 32000, 4);  // byte rate
  put_le(out, 2, 2);      // block align
  put_le(out, 16, 2);     // bits per sample
  out += "data";
  put_le(out, data_bytes, 4);
  // Negative samples go out in two's complement: -32767 is 0x8001 and is stored as 01 80.
  for (float s : samples) put_le(out, static_cast<std::uint16_t>(pcm16_sample(s)), 2);
  std::size_t done = 0;
  // write may take less than it was given, so the loop goes on from what is done.
  while (done < out.size()) {
    const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Read before close, which may set errno itself.
      const std::string e = util::errno_text(errno);
      ::close(fd);
      return std::unexpected("WAV write failed: " + e);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return std::unexpected("WAV finalize failed: " + util::errno_text(errno));
  return {};
}

namespace {

// What decode_in_process hands back, before any mixing or resampling. Channels and rate start from
// the container's values and follow the decoded frames.
struct Decoded {
  std::vector<float> samples;  // interleaved
  unsigned channels = 1;
  std::uint32_t rate = 16000;
};

// The FFmpeg release functions take the address of a pointer and set it to null. In this deleter
// and the ones below, the by-value parameter serves as that pointer.
struct FormatClose {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct SwrFree {
  void operator()(SwrContext* s) const { swr_free(&s); }
};

// A preference and not a filter: a track with one of these codecs is picked first, but another
// audio codec can still be chosen by the next rule.
bool known_audio_codec(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_PCM_S32LE:
    case AV_CODEC_ID_PCM_S24LE:
    case AV_CODEC_ID_PCM_S16LE:
    case AV_CODEC_ID_PCM_U8:
    case AV_CODEC_ID_PCM_F32LE:
    case AV_CODEC_ID_VORBIS:
    case AV_CODEC_ID_MP3:
    case AV_CODEC_ID_AAC:
    case AV_CODEC_ID_OPUS:
    case AV_CODEC_ID_FLAC:
      return true;
    default:
      return false;
  }
}

// Converts one decoded frame to interleaved floats in the frame's own layout.
[[nodiscard]] std::expected<void, std::string> append_frame(SwrContext*& swr, const AVFrame* frame,
                                                            std::vector<float>& out) {
  // Made from the first frame and kept for the following ones. Layout and rate are the same on
  // both sides, so just the sample format changes, for instance from separate planes to
  // interleaved floats.
  if (!swr) {
    SwrContext* ctx = nullptr;
    const int rc = swr_alloc_set_opts2(&ctx, const_cast<AVChannelLayout*>(&frame->ch_layout), AV_SAMPLE_FMT_FLT, frame->sample_rate,
                                       const_cast<AVChannelLayout*>(&frame->ch_layout), static_cast<AVSampleFormat>(frame->format),
                                       frame->sample_rate, 0, nullptr);
    if (rc < 0 || swr_init(ctx) < 0) {
      swr_free(&ctx);
      return std::unexpected("Audio decode error: cannot convert samples");
    }
    swr = ctx;
  }
  const int channels = std::max(1, frame->ch_layout.nb_channels);
  const std::size_t before = out.size();
  // Makes room for the whole frame, then trims to what was converted: 1,024 stereo samples take
  // 2,048 floats.
  out.resize(before + static_cast<std::size_t>(frame->nb_samples) * static_cast<std::size_t>(channels));
  auto* dst = reinterpret_cast<std::uint8_t*>(out.data() + before);
  const int got = swr_convert(swr, &dst, frame->nb_samples, const_cast<const std::uint8_t**>(frame->extended_data),
                              frame->nb_samples);
  if (got < 0) {
    // Takes back the room made for the frame, so a failed conversion leaves no run of zeros in the
    // output.
    out.resize(before);
    return std::unexpected("Audio decode error: " + av_error(got));
  }
  out.resize(before + static_cast<std::size_t>(got) * static_cast<std::size_t>(channels));
  return {};
}

[[nodiscard]] std::expected<Decoded, std::string> decode_in_process(const fs::path& media,
                                                                    std::chrono::milliseconds budget) {
  {
    // A plain open first, so a missing or forbidden file is reported with the system's reason and
    // not as a corrupt one.
    const int probe = ::open(media.c_str(), O_RDONLY | O_CLOEXEC);
    if (probe < 0) return std::unexpected("Cannot open media file: " + util::errno_text(errno));
    ::close(probe);
  }
  AVFormatContext* raw = nullptr;
  if (int rc = avformat_open_input(&raw, media.c_str(), nullptr, nullptr); rc < 0)
    return std::unexpected("Unsupported or corrupt media file: " + av_error(rc));
  // Owned from here on, so the many returns below close the input.
  std::unique_ptr<AVFormatContext, FormatClose> format(raw);
  avformat_find_stream_info(format.get(), nullptr);

  const vault::FileFormat* file_format = vault::find_format(vault::lower_extension(media.string()));
  int chosen = -1;
  // Takes the first stream that meets the rule and does nothing once one is chosen. The order of
  // the calls is therefore the order of preference.
  auto pick = [&](auto&& rule) {
    if (chosen >= 0) return;
    for (unsigned i = 0; i < format->nb_streams; ++i)
      if (rule(format->streams[i]->codecpar)) {
        chosen = static_cast<int>(i);
        return;
      }
  };
  pick([](const AVCodecParameters* p) { return p->codec_type == AVMEDIA_TYPE_AUDIO && known_audio_codec(p->codec_id); });
  pick([](const AVCodecParameters* p) { return p->codec_type == AVMEDIA_TYPE_AUDIO && p->codec_id != AV_CODEC_ID_NONE; });
  if (chosen < 0 && format->nb_streams > 0) {
    // A format that holds nothing but audio has its first stream taken even when the container
    // does not mark it as a usable audio track.
    if (file_format && file_format->audio_only) chosen = 0;
  }
  // The last resort looks past the declared type: a sample rate and a channel count are enough.
  pick([](const AVCodecParameters* p) { return p->sample_rate > 0 && p->ch_layout.nb_channels > 0; });
  if (chosen < 0) return std::unexpected(std::string("No audio track found in media file"));

  AVStream* stream = format->streams[chosen];
  Decoded decoded;
  decoded.rate = stream->codecpar->sample_rate > 0 ? static_cast<std::uint32_t>(stream->codecpar->sample_rate) : 16000;
  decoded.channels = stream->codecpar->ch_layout.nb_channels > 0
                         ? static_cast<unsigned>(stream->codecpar->ch_layout.nb_channels)
                         : 1;
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  if (!codec) return std::unexpected(std::string("Unsupported audio codec: no decoder for this track"));
  std::unique_ptr<AVCodecContext, CodecFree> ctx(avcodec_alloc_context3(codec));
  if (!ctx) return std::unexpected(std::string("Unsupported audio codec: out of memory"));
  if (int rc = avcodec_parameters_to_context(ctx.get(), stream->codecpar); rc < 0)
    return std::unexpected("Unsupported audio codec: " + av_error(rc));
  if (int rc = avcodec_open2(ctx.get(), codec, nullptr); rc < 0)
    return std::unexpected("Unsupported audio codec: " + av_error(rc));

  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  // Stays raw because append_frame fills it by reference, and gets its owner after the loop. A
  // return added in between would leak the converter.
  SwrContext* swr_raw = nullptr;
  const auto start = std::chrono::steady_clock::now();
  // One packet can give several frames, so this takes them until the decoder wants more input or
  // has ended.
  auto drain = [&]() -> std::expected<void, std::string> {
    while (avcodec_receive_frame(ctx.get(), frame.get()) == 0) {
      // The frame is right where it differs from the container: HE-AAC may be declared at 24,000
      // Hz and decode at 48,000. The old value would play the audio at the wrong speed.
      if (frame->ch_layout.nb_channels > 0) decoded.channels = static_cast<unsigned>(frame->ch_layout.nb_channels);
      if (frame->sample_rate > 0) decoded.rate = static_cast<std::uint32_t>(frame->sample_rate);
      auto appended = append_frame(swr_raw, frame.get(), decoded.samples);
      av_frame_unref(frame.get());
      if (!appended) return appended;
    }
    return {};
  };
  std::expected<void, std::string> status;
  for (;;) {
    // Looked at once per packet, on a clock that changes to the system time do not move.
    if (std::chrono::steady_clock::now() - start > budget) {
      status = std::unexpected(fmt::format("Audio decode exceeded the {}-second budget",
                                           std::chrono::duration_cast<std::chrono::seconds>(budget).count()));
      break;
    }
    const int rc = av_read_frame(format.get(), packet.get());
    // A read error counts as the end of the file, so what was decoded up to there is kept.
    if (rc == AVERROR_EOF || rc == AVERROR(EIO)) break;
    if (rc < 0) {
      status = std::unexpected("Audio decode error: " + av_error(rc));
      break;
    }
    // Packets of other tracks are passed over, and so are those the decoder refuses: one damaged
    // packet does not end the decode.
    if (packet->stream_index == chosen && avcodec_send_packet(ctx.get(), packet.get()) == 0) {
      status = drain();
    }
    // Releases the packet's data before the next read, including packets of tracks that are not
    // used.
    av_packet_unref(packet.get());
    if (!status) break;
  }
  if (status) {
    // An empty packet tells the decoder that the input is over, and it then gives up the frames it
    // still held. Without this the end of the audio could be lost.
    avcodec_send_packet(ctx.get(), nullptr);
    status = drain();
  }
  std::unique_ptr<SwrContext, SwrFree> swr(swr_raw);
  if (!status) return std::unexpected(status.error());
  return decoded;
}

}  // namespace

std::expected<fs::path, std::string> decode_audio_to_wav(const fs::path& media, const fs::path& tools_folder,
                                                         const ProgressFn& progress) {
  return decode_audio_to_wav(media, tools_folder, progress, default_audio_prep_options());
}

namespace {

// Uses ffmpeg from the tools folder, then from PATH, then from a download that stays in the tools
// folder for later runs.
[[nodiscard]] std::expected<fs::path, std::string> convert_with_ffmpeg(const fs::path& media,
                                                                       const fs::path& tools_folder,
                                                                       const ProgressFn& progress,
                                                                       const AudioPrepOptions& options) {
  std::optional<fs::path> ffmpeg;
  const char* env_path = std::getenv("PATH");
  // A search path in the options replaces the environment's; with neither, the search gets none.
  const std::optional<std::string> path_env =
      options.path_env ? options.path_env : (env_path ? std::optional<std::string>(env_path) : std::nullopt);
  // The tools folder first: a copy placed there is the one meant for this program.
  if (::access((tools_folder / "ffmpeg").c_str(), X_OK) == 0) ffmpeg = tools_folder / "ffmpeg";
  if (!ffmpeg) ffmpeg = find_on_path("ffmpeg", path_env);
  std::error_code ec;
  if (!ffmpeg) {
    if (options.ffmpeg_archive.url.empty())
      return std::unexpected(fmt::format(
          "ffmpeg was not found on PATH or in {}, and this build downloads none: install ffmpeg (Debian: "
          "apt install ffmpeg) or put it in that folder",
          tools_folder.string()));
    report_progress(progress, "Downloading ffmpeg (one-time, ~90MB) for MP3/video audio conversion...");
    const fs::path archive = tools_folder / "ffmpeg-linux64.archive";
    if (auto fetched = download_verified(options.ffmpeg_archive, archive, progress); !fetched)
      return std::unexpected(fetched.error());
    report_progress(progress, "Extracting ffmpeg...");
    // Limits the extraction to the first matching member. It is stored as plain "ffmpeg" whatever
    // folder it had in the archive, which is where the next run looks for it.
    bool taken = false;
    auto extracted = extract_archive_members(
        archive, tools_folder,
        [&](const std::string& name) -> std::optional<std::string> {
          if (taken || !(name == "ffmpeg" || name.ends_with("/bin/ffmpeg") || name.ends_with("/ffmpeg")))
            return std::nullopt;
          taken = true;
          return std::string("ffmpeg");
        },
        [](const std::string&) { return 0755u; });
    if (!extracted) {
      const auto& e = extracted.error();
      switch (e.kind) {
        case ArchiveError::Kind::Open: return std::unexpected("Cannot open ffmpeg archive: " + e.message);
        case ArchiveError::Kind::Invalid: return std::unexpected("Invalid ffmpeg archive: " + e.message);
        case ArchiveError::Kind::ReadEntry: return std::unexpected("Zip read error: " + e.message);
        case ArchiveError::Kind::Create: return std::unexpected(fmt::format("Cannot write {}: {}", e.path, e.message));
        case ArchiveError::Kind::Copy: return std::unexpected("ffmpeg extract failed: " + e.message);
      }
    }
    // Extraction can succeed without a single member having matched, so an empty list is an error
    // of its own.
    if (extracted->empty()) return std::unexpected(std::string("ffmpeg archive did not contain bin/ffmpeg"));
    fs::remove(archive, ec);
    ffmpeg = tools_folder / "ffmpeg";
  }

  const fs::path wav = new_wav_path();
  report_progress(progress, "Converting audio with ffmpeg...");
  platform::ChildOptions child;
  child.timeout = options.convert_budget;
  child.poll = options.convert_poll;
  child.capture_stderr = true;
  // -nostdin keeps ffmpeg from waiting on a terminal. The rate, channel and codec arguments ask
  // for the same format that write_wav_16k_mono produces.
  auto run = platform::run_child(ffmpeg->string(),
                       {"-nostdin", "-y", "-i", media.string(), "-ar", "16000", "-ac", "1", "-c:a", "pcm_s16le",
                        wav.string()},
                       child);
  if (!run) {
    // ffmpeg may have been stopped halfway through its output, so the partial file goes before the
    // failure is told apart.
    fs::remove(wav, ec);
    switch (run.error().kind) {
      case platform::ChildFailure::Start: return std::unexpected("Failed to run ffmpeg: " + run.error().message);
      case platform::ChildFailure::Wait:
      case platform::ChildFailure::Ended:
        return std::unexpected("Failed while waiting on child process: " + run.error().message);
      case platform::ChildFailure::Timeout:
        return std::unexpected(fmt::format("ffmpeg convert exceeded the {}-second budget",
                                           std::chrono::duration_cast<std::chrono::seconds>(options.convert_budget).count()));
    }
  }
  if (run->exit_code() != 0) {
    fs::remove(wav, ec);
    return std::unexpected("ffmpeg could not convert audio: " +
                           (run->stderr_lines.empty() ? std::string("unknown error") : run->stderr_lines.back()));
  }
  // On an error file_size returns the largest value and not 0, so a missing file shows just in
  // `ec`.
  if (fs::file_size(wav, ec) == 0 || ec) {
    fs::remove(wav, ec);
    return std::unexpected(std::string("ffmpeg produced an empty WAV file — no audio could be extracted"));
  }
  report_progress(progress, "Audio converted — running whisper-cli (this may take a while)...");
  return wav;
}

}  // namespace

std::expected<fs::path, std::string> decode_audio_to_wav(const fs::path& media, const fs::path& tools_folder,
                                                         const ProgressFn& progress, const AudioPrepOptions& options) {
  report_progress(progress, "Decoding audio from media file...");
  auto decoded = decode_in_process(media, options.decode_budget);
  if (!decoded) {
    report_progress(progress, fmt::format("In-process audio decode failed ({}) — trying ffmpeg fallback...",
                                          decoded.error()));
    return convert_with_ffmpeg(media, tools_folder, progress, options);
  }
  // A decode can end without an error and still be empty, for instance when the decoder refused
  // each packet.
  if (decoded->samples.empty()) {
    report_progress(progress, "In-process decoder produced no audio samples — trying ffmpeg fallback...");
    return convert_with_ffmpeg(media, tools_folder, progress, options);
  }
  // Mixed before resampling, which also leaves less data to resample.
  std::vector<float> mono = mix_to_mono(decoded->samples, decoded->channels);
  if (decoded->rate != 16000) mono = resample_to_16k(mono, decoded->rate);
  const double seconds = static_cast<double>(mono.size()) / 16000.0;
  // The estimate runs from one to two and a half times the length: 60 seconds of audio shows
  // 60–150s.
  report_progress(progress, fmt::format("Decoded {:.1f}s of audio — running whisper-cli (may take {:.0f}–{:.0f}s)...",
                                        seconds, seconds, seconds * 2.5));
  const fs::path wav = new_wav_path();
  // A failed write ends the call without trying ffmpeg, whose output would go to the same temp
  // folder.
  if (auto written = write_wav_16k_mono(wav, mono); !written) {
    std::error_code ec;
    fs::remove(wav, ec);
    return std::unexpected(written.error());
  }
  return wav;
}

}  // namespace ingestion
