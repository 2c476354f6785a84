/*
 * Checks the path from a media file to its transcript in stages: sample arithmetic and WAV
 * writing, verified downloads and archive extraction, then decoding and whole transcriptions of
 * real speech. Shell scripts stand in for whisper-cli, and in one test for ffmpeg, so arguments,
 * exit codes, time limits and output files can be controlled, while an HTTPS server supplies the
 * downloads. The speech files are made once for the suite and copied into a fresh folder for each
 * test that uses them. Those tests are skipped when espeak-ng or ffmpeg is not on PATH.
 */
#include "ingestion/media/transcription.hpp"

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ingestion/zip_writer.hpp"
#include "platform/child_process.hpp"
#include "support/test_support.hpp"
#include "support/https_server.hpp"
#include "util/hash.hpp"

namespace ingestion {
namespace {

namespace fs = std::filesystem;
using test_support::file_names;
using test_support::read_all;
using test_support::TempDir;
using test_support::write_all;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(AudioSamples, MixResampleAndPcm) {
  // 10 s of 48 kHz stereo become 160,000 mono samples at 16 kHz.
  std::vector<float> stereo(48000 * 2 * 10, 0.25f);
  const auto mono = mix_to_mono(stereo, 2);
  EXPECT_EQ(mono.size(), 480000u);
  EXPECT_EQ(resample_to_16k(mono, 48000).size(), 160000u);

  // A last frame that lacks channels still gives a sample. In stereo the lone 0.5 stays 0.5; with
  // three channels the lone 6 is divided by all three and gives 2.
  EXPECT_EQ(mix_to_mono(std::vector<float>{1, 0, 0.5f}, 2), (std::vector<float>{0.5f, 0.5f}));
  EXPECT_EQ(mix_to_mono(std::vector<float>{3, 3, 3, 6}, 3), (std::vector<float>{3, 2}));

  // 44100 / 16000 is 2.75625 input samples for each output sample, so one second comes out as
  // 16,000 samples.
  EXPECT_EQ(resample_to_16k(std::vector<float>(44100, 0.f), 44100).size(),
            static_cast<std::size_t>(std::floor(44100 / 2.75625)));
  // One sample divided by 2.75625 would round down to none, yet input that is not empty keeps at
  // least one sample.
  EXPECT_EQ(resample_to_16k(std::vector<float>{0.7f}, 44100), (std::vector<float>{0.7f}));
  // Going from 8 kHz up, the output reads the input at 0, 0.5, 1 and 1.5. The second value is
  // interpolated halfway between 0 and 1, and the last position lies past the end, so it repeats
  // the final sample.
  EXPECT_EQ(resample_to_16k(std::vector<float>{0, 1}, 8000), (std::vector<float>{0, 0.5f, 1, 1}));
  EXPECT_TRUE(resample_to_16k({}, 8000).empty());

  struct Case {
    float in;
    std::int16_t out;
  };
  // Values are clamped to the range -1 to 1 and scaled by 32767, so the lowest result is -32767
  // and not -32768. The fraction is cut off: 0.5 gives 16383.5 and then 16383. NaN has no place in
  // the range and becomes silence.
  for (auto [in, out] : {Case{1.5f, 32767}, Case{-1.5f, -32767}, Case{0.5f, 16383}, Case{0.f, 0},
                         Case{std::numeric_limits<float>::quiet_NaN(), 0},
                         Case{std::numeric_limits<float>::infinity(), 32767}})
    EXPECT_EQ(pcm16_sample(in), out) << in;
}

// Format fields of a WAV file: channels, rate, bits, and the sample count.
struct WavInfo {
  int channels = 0, rate = 0, bits = 0;
  std::size_t samples = 0;
};
// Walks the chunks of a RIFF file up to the data chunk. A file below 44 bytes, or one without the
// RIFF mark, gives a result of all zeros, so a caller's checks on channels and rate fail instead
// of reading past the end.
WavInfo read_wav(const fs::path& path) {
  const std::string bytes = read_all(path);
  // Little-endian bytes are joined by hand. The casts to unsigned char matter because a plain char
  // may be signed: the bytes 80 3E must give 0x3E80, which is 16000, and a sign-extended 0x80
  // would spoil the upper bits.
  auto u16 = [&](std::size_t at) { return static_cast<int>(static_cast<unsigned char>(bytes[at]) |
                                                          (static_cast<unsigned char>(bytes[at + 1]) << 8)); };
  auto u32 = [&](std::size_t at) { return static_cast<std::size_t>(u16(at)) | (static_cast<std::size_t>(u16(at + 2)) << 16); };
  WavInfo info;
  if (bytes.size() < 44 || bytes.compare(0, 4, "RIFF") != 0) return info;
  // The first chunk follows the 12 bytes of RIFF mark, file size and form type.
  std::size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    const std::string id = bytes.substr(pos, 4);
    const std::size_t size = u32(pos + 4);
    if (id == "fmt ") {
      // Offsets count from the chunk's own start: 8 bytes of id and size, then a 2-byte format
      // tag, so the channels are at 10, the rate at 12 and the bits for each sample at 22.
      info.channels = u16(pos + 10);
      info.rate = static_cast<int>(u32(pos + 12));
      info.bits = u16(pos + 22);
    } else if (id == "data") {
      // The size in the header is capped at the bytes really present, so a file that was cut off
      // does not report more samples than it holds. Dividing by two assumes 16-bit mono, which the
      // tests check separately.
      info.samples = std::min(size, bytes.size() - pos - 8) / 2;
      break;
    }
    // Chunks are padded to an even length, and the padding is not part of the size: a chunk of 5
    // bytes is followed by the next one after 8 + 5 + 1 = 14.
    pos += 8 + size + (size & 1);
  }
  return info;
}

TEST(AudioSamples, WavFileIsCreatedNewAndReadable) {
  TempDir dir;
  ASSERT_TRUE(write_wav_16k_mono(dir / "a.wav", std::vector<float>{0.f, 0.5f, -1.f}));
  const WavInfo info = read_wav(dir / "a.wav");
  EXPECT_EQ(info.channels, 1);
  EXPECT_EQ(info.rate, 16000);
  EXPECT_EQ(info.bits, 16);
  EXPECT_EQ(info.samples, 3u);
  // A path that is already taken is refused, not overwritten, even though the new content would be
  // valid.
  auto again = write_wav_16k_mono(dir / "a.wav", std::vector<float>{0.f});
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error(), StartsWith("Cannot create temp wav: "));
}

TEST(ToolDownload, VerifiedDownloadsOnly) {
  TempDir dir;
  const auto& certs = test_support::shared_test_certificates();
  const std::string ca = certs.ca_file.string();
  const std::string model = "pretend model weights";
  test_support::HttpsServer server(certs);
  server.set("/model.bin", {200, model});
  test_support::HttpsAnswer cut(200, std::string(100000, 'x'));
  cut.cut_short = true;
  server.set("/cut.bin", cut);
  server.set("/gone.bin", {404, "no"});
  // The digest is taken from the same bytes the server hands out, so the first download must match
  // it.
  const std::string pinned = util::sha256_hex(model);

  std::vector<std::string> progress;
  ASSERT_TRUE(download_verified({server.url("/model.bin"), pinned, ca}, dir / "model.bin",
                                [&](const std::string& t) { progress.push_back(t); }));
  EXPECT_EQ(read_all(dir / "model.bin"), model);
  EXPECT_EQ(progress, (std::vector<std::string>{"Downloading model.bin...", "Download complete"}));

  // The message names the destination file, wrong.bin, although the address ends in model.bin, and
  // it gives the digest that was found as well as the pinned one.
  auto wrong = download_verified({server.url("/model.bin"), std::string(64, '0'), ca}, dir / "wrong.bin", {});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "wrong.bin failed its integrity check: its SHA-256 " + pinned + " does not match the pinned " +
                               std::string(64, '0'));

  auto unpinned = download_verified({server.url("/model.bin"), "", ca}, dir / "unpinned.bin", {});
  ASSERT_FALSE(unpinned);
  EXPECT_EQ(unpinned.error(), "No pinned SHA-256 is configured for unpinned.bin; refusing to download it");

  // download_file does no digest check of its own; it answers for the transfer alone. An error
  // status therefore has to fail here, or the error page would be saved as if it were the file.
  auto status = download_file(server.url("/gone.bin"), dir / "gone.bin", {}, ca);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "Download returned HTTP 404");

  // A status of 200 is not enough: the body must also arrive in full.
  auto cut_off = download_file(server.url("/cut.bin"), dir / "cut.bin", {}, ca);
  ASSERT_FALSE(cut_off);
  EXPECT_THAT(cut_off.error(), StartsWith("Download failed: "));

  // Only https: neither a plain http address nor a local file is fetched.
  for (const std::string& url : {"http://127.0.0.1:" + std::to_string(server.port()) + "/model.bin",
                                 "file://" + (dir / "model.bin").string()}) {
    // The file address points at the model.bin verified above and the digest fits it, so nothing
    // but the scheme can be the reason for the refusal.
    auto refused = download_verified({url, pinned, ca}, dir / "copy.bin", {});
    ASSERT_FALSE(refused) << url;
    EXPECT_EQ(refused.error(), "Download failed: not an https address") << url;
  }

  // Nothing but the verified file is left: no partial or rejected download.
  EXPECT_EQ(file_names(dir.path()), (std::vector<std::string>{"model.bin"}));
}

// The first callback receives a member's name and returns the name to write it under, or nothing
// to leave it out; the second gives the permissions for that new name. Whatever the callback
// returns, the result must stay directly inside the target folder.
TEST(ToolDownload, ArchiveMembersStayInTheirFolder) {
  TempDir dir;
  fs::create_directories(dir / "bin");
  test_zip::write(dir / "tools.zip", {{"Release/", ""},
                                      {"Release/main", "#!/bin/sh\necho hi\n"},
                                      {"Release/libwhisper.so.1", "lib"},
                                      {"../../escape.so", "evil"},
                                      {"docs/readme.txt", "text"}});
  auto written = extract_archive_members(
      dir / "tools.zip", dir / "bin",
      [](const std::string& name) -> std::optional<std::string> {
        // Keeps what follows the last slash. Without a slash, rfind gives npos and adding 1 wraps
        // to 0, so the whole name is kept. "../../escape.so" becomes "escape.so", and the folder
        // entry "Release/" becomes an empty name that matches none of the cases below.
        const std::string last = name.substr(name.rfind('/') + 1);
        if (last == "main") return std::string("whisper-cli");
        // The search is for ".so" anywhere in the name, so that versioned libraries such as
        // libwhisper.so.1 are taken too.
        if (last.find(".so") != std::string::npos) return last;
        if (last == "readme.txt") return std::string("../readme.txt");  // never honoured
        return std::nullopt;
      },
      [](const std::string& name) { return name == "whisper-cli" ? 0755u : 0644u; });
  ASSERT_TRUE(written);
  // The names are reported as written and in archive order. The member mapped to "../readme.txt"
  // is passed over without failing the whole extraction.
  EXPECT_EQ(*written, (std::vector<std::string>{"whisper-cli", "libwhisper.so.1", "escape.so"}));
  EXPECT_EQ(file_names(dir / "bin"), (std::vector<std::string>{"escape.so", "libwhisper.so.1", "whisper-cli"}));
  EXPECT_EQ(file_names(dir.path()), (std::vector<std::string>{"bin", "tools.zip"}));
  struct stat st{};
  ASSERT_EQ(::stat((dir / "bin/whisper-cli").c_str(), &st), 0);
  // The mask drops the file type bits. The mode belongs to the new name: the member called main is
  // executable because it was written as whisper-cli.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// The execute permission is what lets the program lookup and the child process use the script.
// Calling this again for the same path replaces the script, which the tests use to change its
// behaviour between runs.
void write_script(const fs::path& path, const std::string& body) {
  write_all(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all);
}

// Speech made with espeak-ng, converted by ffmpeg into the containers that
// recordings come in.
class RealAudio : public ::testing::Test {
 protected:
  // Made once for the suite: speaking and encoding take a few seconds.
  static void SetUpTestSuite() {
    // audio_ stays null when a tool is absent, and SetUp takes that as the sign to skip.
    if (!find_on_path("espeak-ng", std::getenv("PATH")) || !find_on_path("ffmpeg", std::getenv("PATH"))) return;
    audio_ = new TempDir;
    const fs::path wav = audio_->path() / "speech.wav";
    auto spoken = platform::run_child("espeak-ng", {"-w", wav.string(), "hello from the memory engine"});
    // From here on audio_ is set, so a failure to speak makes SetUp fail on the missing files
    // instead of skipping the tests.
    if (!spoken || !spoken->success()) return;
    // The exit codes are ignored because SetUp checks that each of the files exists.
    for (auto [out, codec] : {std::pair{"speech.ogg", "libvorbis"}, {"speech.mp4", "aac"}, {"speech.opus", "libopus"}})
      (void)platform::run_child("ffmpeg", {"-nostdin", "-y", "-loglevel", "error", "-i", wav.string(), "-c:a", codec,
                                           (audio_->path() / out).string()});
  }
  static void TearDownTestSuite() {
    delete audio_;
    audio_ = nullptr;
  }
  void SetUp() override {
    if (!audio_) GTEST_SKIP() << "espeak-ng and ffmpeg are installed by scripts/setup";
    for (const char* name : {"speech.wav", "speech.ogg", "speech.mp4", "speech.opus"}) {
      ASSERT_TRUE(fs::exists(audio_->path() / name)) << name;
      // Each test works on copies, so it may add or remove files without disturbing the shared
      // ones.
      fs::copy_file(audio_->path() / name, dir_ / name);
    }
  }
  static TempDir* audio_;
  TempDir dir_;
};
TempDir* RealAudio::audio_ = nullptr;

TEST_F(RealAudio, DecodesEveryContainerTo16kMono) {
  // Set from speech.wav, the first in the list, which is the uncompressed source that the other
  // three were encoded from.
  std::optional<std::size_t> reference;
  for (const char* name : {"speech.wav", "speech.ogg", "speech.mp4", "speech.opus"}) {
    std::vector<std::string> progress;
    auto wav = decode_audio_to_wav(dir_ / name, dir_.path(), [&](const std::string& t) { progress.push_back(t); });
    ASSERT_TRUE(wav) << name << ": " << wav.error();
    EXPECT_THAT(wav->filename().string(), StartsWith("velmorant-whisper-"));
    const WavInfo info = read_wav(*wav);
    // The decoder leaves its WAV file to the caller, which has to delete it.
    fs::remove(*wav);
    EXPECT_EQ(info.channels, 1) << name;
    EXPECT_EQ(info.rate, 16000) << name;
    EXPECT_EQ(info.bits, 16) << name;
    if (!reference) reference = info.samples;
    // Lossy codecs pad a little; the length stays within a tenth of a second.
    EXPECT_NEAR(static_cast<double>(info.samples), static_cast<double>(*reference), 1600.0) << name;
    EXPECT_GT(info.samples, 16000u) << name;  // more than a second of speech
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), "Decoding audio from media file...");
    EXPECT_THAT(progress.back(), StartsWith("Decoded "));
  }
}

TEST_F(RealAudio, UnreadableFilesFallBackToFfmpeg) {
  write_all(dir_ / "broken.mp3", "this is not audio at all");
  std::vector<std::string> progress;
  auto wav = decode_audio_to_wav(dir_ / "broken.mp3", dir_.path(), [&](const std::string& t) { progress.push_back(t); });
  ASSERT_FALSE(wav);
  EXPECT_THAT(wav.error(), StartsWith("ffmpeg could not convert audio: "));
  // ffmpeg's own explanation has to reach the error; the fixed text is what remains when there is
  // none.
  EXPECT_NE(wav.error(), "ffmpeg could not convert audio: unknown error");
  ASSERT_GE(progress.size(), 3u);
  EXPECT_THAT(progress[1], StartsWith("In-process audio decode failed ("));
  EXPECT_THAT(progress[1], HasSubstr(") — trying ffmpeg fallback..."));
  EXPECT_EQ(progress[2], "Converting audio with ffmpeg...");

  // No ffmpeg anywhere and no pinned download: an error, nothing fetched.
  AudioPrepOptions bare = default_audio_prep_options();
  // SetUp has shown that ffmpeg is on the real PATH, so the lookup is pointed at a folder that
  // does not exist to hide it.
  bare.path_env = (dir_ / "nothing-here").string();
  auto no_ffmpeg = decode_audio_to_wav(dir_ / "broken.mp3", dir_.path(), [](const std::string&) {}, bare);
  ASSERT_FALSE(no_ffmpeg);
  EXPECT_EQ(no_ffmpeg.error(), "ffmpeg was not found on PATH or in " + dir_.path().string() +
                                   ", and this build downloads none: install ffmpeg (Debian: apt install ffmpeg) or put "
                                   "it in that folder");
}

TEST_F(RealAudio, TranscribesWithWhisperCliFromPath) {
  const fs::path stub_dir = dir_ / "stub";
  fs::create_directories(stub_dir);
  // Stands in for whisper-cli: records its arguments and working folder, and
  // writes the transcript where -of asks for it.
  write_script(stub_dir / "whisper-cli",
               "printf '%s\\n' \"$@\" > \"" + (dir_ / "args.txt").string() + "\"\n"
               "pwd > \"" + (dir_ / "cwd.txt").string() + "\"\n"
               "while [ $# -gt 0 ]; do [ \"$1\" = -of ] && out=\"$2\"; [ \"$1\" = -f ] && wav=\"$2\"; shift; done\n"
               "cp \"$wav\" \"" + (dir_ / "seen.wav").string() + "\"\n"
               "echo 'whisper_init: loading model' >&2\n"
               "printf '  Hello from the memory engine.  \\n' > \"$out.txt\"\n");
  const fs::path base = dir_ / "db";
  fs::create_directories(base / "models");
  write_all(base / "models/ggml-tiny.en.bin", "model");

  TranscriptionOptions options = default_transcription_options();
  options.path_env = stub_dir.string() + ":" + std::getenv("PATH");
  options.poll = std::chrono::milliseconds(20);
  std::vector<std::string> progress;
  testing::internal::CaptureStdout();
  auto transcript = transcribe_media(dir_ / "speech.ogg", base, [&](const std::string& t) { progress.push_back(t); },
                                     options);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(transcript) << transcript.error();
  // The blanks around the stub's text are trimmed, a heading line with the file name goes in
  // front, and the result ends with a single newline.
  EXPECT_EQ(*transcript, "Transcript of speech.ogg:\nHello from the memory engine.\n");
  // The stub wrote this line to its stderr; it is passed on to stdout with a prefix.
  EXPECT_THAT(out, HasSubstr("[Velmorant] whisper-cli: whisper_init: loading model\n"));
  EXPECT_THAT(out, HasSubstr("[Velmorant] Transcription complete for speech.ogg\n"));

  std::vector<std::string> args;
  std::istringstream lines(read_all(dir_ / "args.txt"));
  for (std::string line; std::getline(lines, line);) args.push_back(line);
  // The whole command is -m model, -f wav, -l en, -t count, -otxt and -of base. The count in
  // args[7] is left unchecked.
  ASSERT_EQ(args.size(), 11u);
  EXPECT_EQ(args[0], "-m");
  EXPECT_EQ(args[1], (base / "models/ggml-tiny.en.bin").string());
  EXPECT_EQ(args[2], "-f");
  EXPECT_THAT(args[3], HasSubstr("velmorant-whisper-"));
  EXPECT_EQ((std::vector<std::string>{args[4], args[5], args[6]}), (std::vector<std::string>{"-l", "en", "-t"}));
  EXPECT_EQ(args[8], "-otxt");
  EXPECT_EQ(args[9], "-of");
  // -of takes a name without its extension, and whisper-cli adds ".txt" itself. Sharing the base
  // with the WAV file puts both temporary files side by side.
  EXPECT_EQ(args[10] + ".wav", args[3]);
  // The program runs in the tools folder even when it was found on PATH. The test made only the
  // models folder, so the call itself creates bin below it.
  EXPECT_EQ(read_all(dir_ / "cwd.txt"), (base / "models/bin").string() + "\n");
  // The stub copied its input because the original is deleted once the run ends.
  const WavInfo seen = read_wav(dir_ / "seen.wav");
  EXPECT_EQ(seen.rate, 16000);
  EXPECT_EQ(seen.channels, 1);
  // The temporary WAV and transcript are gone after the run.
  EXPECT_FALSE(fs::exists(args[3]));
  EXPECT_FALSE(fs::exists(args[10] + ".txt"));
  EXPECT_EQ(progress.front(), "Transcribing media file: speech.ogg");
  EXPECT_EQ(progress.back(), "Transcription complete");
  EXPECT_NE(std::find(progress.begin(), progress.end(), "Transcribing with whisper-cli... 0s elapsed"), progress.end());

  // A copy in the tools folder wins over the one on PATH.
  write_script(base / "models/bin/whisper-cli",
               "while [ $# -gt 0 ]; do [ \"$1\" = -of ] && out=\"$2\"; shift; done\n"
               "echo 'From the tools folder.' > \"$out.txt\"\n");
  testing::internal::CaptureStdout();
  auto local = transcribe_media(dir_ / "speech.ogg", base, [](const std::string&) {}, options);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ(*local, "Transcript of speech.ogg:\nFrom the tools folder.\n");
}

// The tools come from an HTTPS server with a certificate of its own: each
// download is checked against its SHA-256 before it is used, a wrong digest
// is refused with nothing kept, and later runs use what is there.
TEST_F(RealAudio, FetchesPinnedToolsOverHttpsOnFirstUseOnly) {
  // The archive as a release ships it: the program named main in a folder,
  // beside its shared library.
  test_zip::write(dir_ / "whisper.zip",
                  {{"Release/", ""},
                   {"Release/main", "#!/bin/sh\nwhile [ $# -gt 0 ]; do [ \"$1\" = -of ] && out=\"$2\"; shift; done\n"
                                    "echo fetched > \"$out.txt\"\n"},
                   {"Release/libwhisper.so.1", "lib"}});
  // An ffmpeg that writes a known WAV file to its last argument.
  test_zip::write(dir_ / "ffmpeg.zip",
                  {{"ffmpeg-build/bin/ffmpeg",
                    "#!/bin/sh\nfor a; do out=\"$a\"; done\ncp '" + (dir_ / "speech.wav").string() + "' \"$out\"\n"}});
  const auto& certs = test_support::shared_test_certificates();
  test_support::HttpsServer server(certs);
  server.set("/whisper.zip", {200, read_all(dir_ / "whisper.zip")});
  server.set("/model.bin", {200, "weights"});
  server.set("/ffmpeg.zip", {200, read_all(dir_ / "ffmpeg.zip")});
  const std::string ca = certs.ca_file.string();
  const fs::path base = dir_ / "db";
  TranscriptionOptions options = default_transcription_options();
  options.path_env = (dir_ / "empty-path").string();
  // The audio step has a search path of its own; without this line it could find the installed
  // ffmpeg and never fetch the archive.
  options.audio.path_env = options.path_env;
  options.poll = std::chrono::milliseconds(20);
  options.whisper_archive = {server.url("/whisper.zip"), util::sha256_hex(read_all(dir_ / "whisper.zip")), ca};
  options.audio.ffmpeg_archive = {server.url("/ffmpeg.zip"), util::sha256_hex(read_all(dir_ / "ffmpeg.zip")), ca};
  // Data that cannot be decoded in process forces the ffmpeg fallback, so this run needs all three
  // downloads.
  write_all(dir_ / "broken.mp3", "not audio: only ffmpeg can read it");

  // A model whose digest is not the pinned one is refused and not kept.
  options.whisper_model = {server.url("/model.bin"), util::sha256_hex("other weights"), ca};
  testing::internal::CaptureStdout();
  auto refused = transcribe_media(dir_ / "broken.mp3", base, [](const std::string&) {}, options);
  const std::string out = testing::internal::GetCapturedStdout();
  // whisper-cli is already in place although the run fails on the model, so the retry needs the
  // right digest for the model and nothing else changed.
  EXPECT_THAT(out, HasSubstr("[Velmorant] whisper-cli ready at " + (base / "models/bin/whisper-cli").string()));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), HasSubstr("ggml-tiny.en.bin failed its integrity check"));
  EXPECT_FALSE(fs::exists(base / "models/ggml-tiny.en.bin"));

  options.whisper_model.sha256 = util::sha256_hex("weights");
  testing::internal::CaptureStdout();
  auto first = transcribe_media(dir_ / "broken.mp3", base, [](const std::string&) {}, options);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, "Transcript of broken.mp3:\nfetched\n");
  EXPECT_EQ(file_names(base / "models/bin"), (std::vector<std::string>{"ffmpeg", "libwhisper.so.1", "whisper-cli"}));
  EXPECT_EQ(read_all(base / "models/ggml-tiny.en.bin"), "weights");

  // Later runs use what is there; the download addresses are not asked again.
  const auto asked = server.request_heads().size();
  // The server has no answer set for this path, so a new request would show up in the count even
  // if its failure were hidden.
  options.whisper_archive.url = server.url("/gone");
  options.whisper_model.url = server.url("/gone");
  options.audio.ffmpeg_archive.url = server.url("/gone");
  EXPECT_EQ(transcribe_media(dir_ / "broken.mp3", base, [](const std::string&) {}, options),
            "Transcript of broken.mp3:\nfetched\n");
  EXPECT_EQ(server.request_heads().size(), asked);
}

TEST_F(RealAudio, WhisperFailuresAndSilence) {
  const fs::path stub_dir = dir_ / "stub";
  fs::create_directories(stub_dir);
  const fs::path base = dir_ / "db";
  fs::create_directories(base / "models");
  write_all(base / "models/ggml-tiny.en.bin", "model");
  TranscriptionOptions options = default_transcription_options();
  // Only the stub folder is searched, so deleting the stub further down leaves no whisper-cli to
  // be found.
  options.path_env = stub_dir.string();
  options.poll = std::chrono::milliseconds(20);

  // Success without a transcript file is taken as silence and gives a placeholder text, not an
  // error.
  write_script(stub_dir / "whisper-cli", "exit 0\n");
  EXPECT_EQ(transcribe_media(dir_ / "speech.wav", base, [](const std::string&) {}, options),
            "Transcript of speech.wav:\n(No speech detected)\n");

  write_script(stub_dir / "whisper-cli", "exit 1\n");
  EXPECT_EQ(transcribe_media(dir_ / "speech.wav", base, [](const std::string&) {}, options),
            std::unexpected(std::string("whisper-cli failed (exit 1)")));

  write_script(stub_dir / "whisper-cli", "sleep 30\n");
  // The message counts whole seconds, so 200 ms is printed as 0. The script would sleep for 30
  // seconds, so a prompt return shows that it was killed.
  options.budget = std::chrono::milliseconds(200);
  EXPECT_EQ(transcribe_media(dir_ / "speech.wav", base, [](const std::string&) {}, options),
            std::unexpected(std::string("whisper-cli exceeded the 0-second budget (killed)")));

  // Without whisper-cli anywhere and no pinned download, nothing is fetched.
  fs::remove(stub_dir / "whisper-cli");
  auto missing = transcribe_media(dir_ / "speech.wav", base, [](const std::string&) {}, options);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "whisper-cli was not found on PATH or in " + (base / "models/bin").string() +
                                 ", and this build downloads none: install whisper.cpp's whisper-cli (release "
                                 "v1.7.6) on PATH or put it in that folder");

  // A configured download of whisper-cli that fails its digest is never run.
  const auto& certs = test_support::shared_test_certificates();
  test_support::HttpsServer server(certs);
  server.set("/tools.zip", {200, "not the pinned archive"});
  options.whisper_archive = {server.url("/tools.zip"), std::string(64, 'a'), certs.ca_file.string()};
  auto tampered = transcribe_media(dir_ / "speech.wav", base, [](const std::string&) {}, options);
  ASSERT_FALSE(tampered);
  EXPECT_THAT(tampered.error(), HasSubstr("failed its integrity check"));

  // Without the model and no pinned download for it, nothing is fetched.
  write_script(stub_dir / "whisper-cli", "exit 0\n");
  fs::remove(base / "models/ggml-tiny.en.bin");
  auto no_model = transcribe_media(dir_ / "speech.wav", base, [](const std::string&) {}, options);
  ASSERT_FALSE(no_model);
  EXPECT_EQ(no_model.error(), "The Whisper model " + (base / "models/ggml-tiny.en.bin").string() +
                                  " is missing, and this build downloads none: put whisper.cpp's ggml-tiny.en.bin "
                                  "there");
  // The folder exists but is empty: the rejected archive left nothing behind.
  EXPECT_EQ(file_names(base / "models/bin"), std::vector<std::string>{});
}

}  // namespace
}  // namespace ingestion
