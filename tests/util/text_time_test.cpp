/*
 * Exercises the text, console, hash, UUID and time helpers with fixed expected values where a
 * standard or the input gives them, and with form or inequality checks where the output is random.
 * The text tests centre on byte positions, because multi-byte characters and eight-byte words make
 * results depend on where something stands. Two tests change state of the whole process: the
 * console test points standard output at a pipe and puts it back, and the time test sets TZ.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "support/test_support.hpp"
#include "util/console.hpp"
#include "util/hash.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace {

TEST(Text, LowerTrimSplitCount) {
  EXPECT_EQ(util::to_lower("ÀÉÎ Straße ΟΔΟΣ"), "àéî straße οδος");  // final sigma
  // One character becomes two here, i and a combining dot above, so the result can be longer than
  // the input.
  EXPECT_EQ(util::to_lower("İ"), "i\xCC\x87");
  EXPECT_EQ(util::ascii_lower("ÀB"), "Àb");
  // Words of eight bytes are lowered at once: every byte value at every
  // place in a word and in the tail after the last whole word.
  for (std::size_t shift = 0; shift < 8; ++shift) {
    // The prefix moves each byte value through the eight places of a word: 'A' (65) stands at
    // place 1 with shift 0 and at place 2 with shift 1. Shift 3 gives 259 bytes, which is 32 whole
    // words and a tail of three.
    std::string bytes(shift, 'Q'), lowered(shift, 'q');
    for (int b = 0; b < 256; ++b) {
      bytes += static_cast<char>(b);
      lowered += static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
    }
    EXPECT_EQ(util::ascii_lower(bytes), lowered) << shift;
  }
  // Text that is not all ASCII goes the Unicode way wherever its first such
  // character stands.
  for (std::size_t at = 0; at < 20; ++at) {
    // The characters @, [, ` and { are the direct neighbours of the two letter ranges, so a range
    // test that is off by one would change one of them.
    EXPECT_EQ(util::to_lower(std::string(at, 'A') + "É@Z[`z{"), std::string(at, 'a') + "é@z[`z{") << at;
  }
  EXPECT_EQ(util::trim("\xE2\x80\x83 hi there\t\xC2\xA0"), "hi there");  // em space, NBSP
  EXPECT_EQ(util::trim(" \n "), "");
  // The literal is split because a hex escape takes in every hex digit after it, and b and c are
  // hex digits. Leading, trailing and doubled spaces yield no empty parts.
  const auto parts = util::split_white_space("  a\xE2\x80\x83" "bc  d ");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[1], "bc");
  // Characters of one, two, three and four bytes: ten bytes count as four.
  EXPECT_EQ(util::char_count("aé漢😀"), 4u);
  EXPECT_TRUE(util::is_alphanumeric(U'漢'));
  EXPECT_TRUE(util::is_alphanumeric(U'²'));
  EXPECT_FALSE(util::is_alphanumeric(U'-'));
  // U+FFFD in the input is valid text in itself, so its presence does not mark a string as broken.
  EXPECT_TRUE(util::is_valid_utf8("é\xEF\xBF\xBD"));
  EXPECT_FALSE(util::is_valid_utf8("a\xFF"));
  EXPECT_FALSE(util::is_valid_utf8("\xC3"));
}

TEST(Text, LossyUtf8ReplacesEachBadByte) {
  EXPECT_EQ(util::lossy_utf8("plain é"), "plain é");
  EXPECT_EQ(util::lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(util::lossy_utf8("\xC3"), "\xEF\xBF\xBD");  // cut off mid-character
  EXPECT_EQ(util::lossy_utf8("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // one per bad byte
}

TEST(Text, CutsNeverSplitACharacter) {
  // The characters of "hé€x" end at bytes 1, 3, 6 and 7. A cut at 5 falls inside the euro sign and
  // goes back to 3; one at 99 lies past the end and returns the whole text.
  const std::pair<std::size_t, std::string_view> cuts[] = {{0, ""}, {1, "h"}, {2, "h"}, {3, "hé"}, {6, "hé€"},
                                                           {5, "hé"}, {99, "hé€x"}};
  for (const auto& [bytes, expected] : cuts) EXPECT_EQ(util::cut_at_char_boundary("hé€x", bytes), expected) << bytes;
  // The limit counts bytes, not characters: 40 letters stay whole, while 39 letters and é are 40
  // characters but 41 bytes and get shortened.
  EXPECT_EQ(util::console::excerpt(std::string(40, 'a')), std::string(40, 'a'));
  EXPECT_EQ(util::console::excerpt(std::string(39, 'a') + "é"), std::string(39, 'a') + "…");
}

// Console lines from many threads reach a pipe whole, long ones (more than a
// pipe takes in one write) among short ones too.
TEST(Console, LinesFromManyThreadsReachAPipeWhole) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Keeps the real standard output so that it can be put back after the writers are done.
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  std::string received;
  // The reader has to run while the writers do. A pipe holds a limited amount, and once it is full
  // the writers would block for good.
  std::thread reader([&] {
    char buf[8192];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) received.append(buf, static_cast<std::size_t>(n));
  });
  ::dup2(fds[1], STDOUT_FILENO);
  ::close(fds[1]);
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        // Every fifth line is longer than the size up to which a pipe write is atomic (4096 bytes
        // on Linux), so only the console code can keep other threads' text out of it.
        const std::size_t fill = i % 5 == 0 ? 9000 : 30;
        util::console::out(std::to_string(t) + " " + std::to_string(i) + " " + std::string(fill, static_cast<char>('a' + t)));
      }
    });
  // The writers must finish before standard output is put back, or their lines would miss the
  // pipe. Putting it back closes the last write end, which gives the reader its end of file;
  // joining the reader any earlier would hang.
  for (auto& w : writers) w.join();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  reader.join();
  ::close(fds[0]);

  std::map<int, int> next;  // each thread's lines arrive whole and in its order
  std::istringstream lines(received);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    // A line reads as tag, thread, index and fill, so text mixed in from another thread shows up
    // as a wrong field.
    std::istringstream fields(line);
    std::string tag, fill;
    int t = -1, i = -1;
    fields >> tag >> t >> i >> fill;
    ASSERT_EQ(tag, "[Velmorant]") << line.substr(0, 80);
    ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 80);
    // A thread not seen before starts at 0 in the map, so each thread must deliver 0, 1, 2 and so
    // on without a gap or a swap.
    EXPECT_EQ(i, next[t]++);
    EXPECT_EQ(fill, std::string(i % 5 == 0 ? 9000 : 30, static_cast<char>('a' + t))) << t << " " << i;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(Hash, Sha256AndHex) {
  EXPECT_EQ(util::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(util::random_bytes(32).size(), 32u);
  // Two draws of 16 random bytes are equal with a chance of one in 2^128, so this does not fail by
  // luck.
  EXPECT_NE(util::random_bytes(16), util::random_bytes(16));
}

TEST(Hash, StreamedSha256MatchesOneShotAndStartsOverAfterFinish) {
  // The FIPS two-block message, fed across the 64-byte block boundary.
  const std::string message = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  util::Sha256Stream stream;
  // The 56 bytes go in as eight pieces of seven. Padding needs at least nine bytes more, 65 in
  // all, so finish() has to run into a second block.
  for (std::size_t at = 0; at < message.size(); at += 7) stream.update(std::string_view(message).substr(at, 7));
  EXPECT_EQ(util::to_hex(stream.finish()), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // The first finish() cleared the state, so a second one with no update between them gives the
  // hash of empty input.
  EXPECT_EQ(util::to_hex(stream.finish()), util::sha256_hex(""));
  stream.update("abc");
  EXPECT_EQ(util::to_hex(stream.finish()), util::sha256_hex("abc"));
}

TEST(Uuid, VersionsAndForm) {
  const std::string v4 = util::uuid_v4();
  ASSERT_EQ(v4.size(), 36u);
  // Counting from 0, character 14 is the version digit and character 19 carries the variant, whose
  // top bits 10 leave just 8, 9, a or b.
  EXPECT_EQ(v4[14], '4');
  EXPECT_NE(std::string("89ab").find(v4[19]), std::string::npos);
  EXPECT_NE(util::uuid_v4(), v4);
  // The well-known v5 of "python.org" in the DNS namespace.
  EXPECT_EQ(util::uuid_v5(util::kUuidNamespaceDns, "python.org").value(), "886313e1-3b8a-5372-9b90-0c9aee199e5d");
  // The namespace has to parse as a UUID itself; if it does not, the result is empty.
  EXPECT_FALSE(util::uuid_v5("not-a-uuid", "x").has_value());
}

TEST(Time, Rfc3339FormsInLocalAndUtc) {
  // A fixed zone makes the local results the same on every machine. The C library may keep the old
  // zone until tzset() reads TZ again.
  test_support::ScopedEnv tz("TZ", "Europe/Berlin");
  tzset();
  using namespace std::chrono;
  const auto base = sys_days(year(2025) / 3 / 1) + hours(9) + minutes(30) + seconds(12);
  // The fraction is written in groups of three digits, as few as hold the value exactly: none, 3,
  // 6 or 9. 345678900 ns needs all nine, and its closing zeros stay.
  const struct {
    nanoseconds fraction;
    const char* local;
    const char* utc;
  } cases[] = {
      {nanoseconds(0), "2025-03-01T10:30:12+01:00", "2025-03-01T09:30:12+00:00"},
      {milliseconds(345), "2025-03-01T10:30:12.345+01:00", "2025-03-01T09:30:12.345+00:00"},
      {microseconds(345678), "2025-03-01T10:30:12.345678+01:00", "2025-03-01T09:30:12.345678+00:00"},
      {nanoseconds(345678900), "2025-03-01T10:30:12.345678900+01:00", "2025-03-01T09:30:12.345678900+00:00"},
  };
  for (const auto& c : cases) {
    const auto tp = time_point_cast<system_clock::duration>(base + c.fraction);
    EXPECT_EQ(util::format_rfc3339_local(tp), c.local);
    EXPECT_EQ(util::format_rfc3339_utc(tp), c.utc);
  }
  const auto tp = time_point_cast<system_clock::duration>(base + milliseconds(7));
  // The millisecond form keeps three digits, so 7 ms is .007. The SQL form drops the fraction and
  // stays in UTC, while format_local gives Berlin's 10:30.
  EXPECT_EQ(util::format_utc_millis_z(tp), "2025-03-01T09:30:12.007Z");
  EXPECT_EQ(util::format_sql_timestamp(tp), "2025-03-01 09:30:12");
  EXPECT_EQ(util::format_local(tp, "%Y%m%d-%H%M%S"), "20250301-103012");
  // The offset comes from the date being formatted, not from today: Berlin is two hours ahead in
  // July, so 12:00 UTC is 14:00.
  const auto summer = time_point_cast<system_clock::duration>(sys_days(year(2025) / 7 / 1) + hours(12));
  EXPECT_EQ(util::format_rfc3339_local(summer), "2025-07-01T14:00:00+02:00");
}

}  // namespace
