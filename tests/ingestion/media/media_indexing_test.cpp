// A recording goes the whole way: speech in an Ogg file, transcribed by a
// stand-in whisper-cli found on PATH, chunked, stored and found by search.
#include <cstdlib>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/search/hybrid_search.hpp"
#include "ingestion/ingest_fixture.hpp"
#include "ingestion/media/media_tools.hpp"
#include "ingestion/index/processing.hpp"
#include "platform/child_process.hpp"
#include "util/paths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ingestion;
using ::testing::HasSubstr;

class MediaIndexing : public ingest_test::IngestTest {};

TEST_F(MediaIndexing, TranscriptIsIndexedAndFoundBySearch) {
  const auto espeak = find_on_path("espeak-ng", std::getenv("PATH"));
  const auto ffmpeg = find_on_path("ffmpeg", std::getenv("PATH"));
  if (!espeak || !ffmpeg) GTEST_SKIP() << "espeak-ng and ffmpeg are installed by scripts/setup";
  const fs::path wav = dir_ / "speech.wav";
  // Writing an empty file first yields the full path; ffmpeg's -y then lets the encoded speech
  // replace it without asking.
  const std::string ogg = write("recordings/standup.ogg", "");
  ASSERT_EQ(platform::run_child(espeak->string(), {"-w", wav.string(), "the harvest festival starts on friday"})
                ->exit_code(),
            0);
  ASSERT_EQ(platform::run_child(ffmpeg->string(),
                                {"-nostdin", "-y", "-loglevel", "error", "-i", wav.string(), "-c:a", "libvorbis", ogg})
                ->exit_code(),
            0);

  const fs::path stub = dir_ / "stub";
  fs::create_directories(stub);
  // The script walks its arguments, keeps the word after -of and writes the text to that name plus
  // ".txt", which is where the transcript is picked up.
  test_support::write_all(stub / "whisper-cli",
                          "#!/bin/sh\nwhile [ $# -gt 0 ]; do [ \"$1\" = -of ] && out=\"$2\"; shift; done\n"
                          "echo 'The harvest festival starts on Friday.' > \"$out.txt\"\n");
  fs::permissions(stub / "whisper-cli", fs::perms::owner_all);
  fs::create_directories(dir_ / "models");
  // The stub never reads the model, but transcription is refused while this file is missing, so
  // some bytes must be there.
  test_support::write_all(dir_ / "models/ggml-tiny.en.bin", "model");
  // The stub folder goes in front of the old PATH, so its whisper-cli wins over an installed one
  // while other programs stay reachable.
  test_support::ScopedEnv path("PATH", stub.string() + ":" + std::getenv("PATH"));

  testing::internal::CaptureStdout();
  auto stored = ingestion::process_file(ogg, db_path_, nullptr);
  // The capture ends before the assertion, so a failure cannot leave stdout redirected.
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(stored) << to_string(stored.error());
  EXPECT_GE(*stored, 1u);

  auto hits = db::hybrid_search(db_path_, "harvest festival", db::SearchFilters{});
  ASSERT_TRUE(hits) << db::fmt_db_error_redacted(hits.error());
  ASSERT_FALSE(hits->empty());
  const util::Json& top = hits->front();
  EXPECT_EQ(top.value("source_file", ""), util::normalize_path(ogg));
  // transcribe_media puts a newline after the colon; in the stored chunk a space stands in its
  // place.
  EXPECT_THAT(top.value("content", ""), HasSubstr("Transcript of standup.ogg: The harvest festival starts on Friday."));
}

}  // namespace
