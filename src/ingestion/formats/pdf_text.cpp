/*
 * Reads a PDF in a child process, with both sides of the exchange kept here: extract_pdf_text
 * starts the reader program, and run_pdf_reader is that program's body. The bounds travel as
 * arguments, the starter's process id in an environment variable, the text through a memory file
 * used as standard output, and the outcome as an exit status with a reason on standard error. The
 * caller takes one of the process-wide places, runs the child, gives the place back, and looks at
 * the text only once the status says that all of it was written.
 */
#include "ingestion/formats/pdf_text.hpp"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <semaphore>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include "ingestion/formats/extraction_utils.hpp"
#include "platform/child_process.hpp"
#include "platform/desktop_entry.hpp"
#include "platform/unique_fd.hpp"
#include "util/system_error.hpp"
#include "vault/file_kinds.hpp"
#include "vault/formats.hpp"

namespace ingestion {

namespace {

// The reader program, found beside the running executable.
constexpr const char* kPdfReaderProgram = "velmorant-pdf-text";

// The reader's exit statuses.
constexpr int kRead = 0;
// extract_pdf_text turns these into failure kinds: kFailed, kNotPdf and kLocked become Unreadable,
// kOverCap and kOutOfMemory become OverBound. kParentGone, kUsage and a status without a case
// there fall to its default branch as NoReader.
constexpr int kFailed = 1;
constexpr int kNotPdf = 2;
constexpr int kLocked = 3;
constexpr int kOverCap = 4;
constexpr int kOutOfMemory = 5;
constexpr int kParentGone = 6;
constexpr int kUsage = 64;

// Where the reader finds the process id of the program that started it.
constexpr const char* kParentVariable = "VELMORANT_PDF_READER_PARENT";

// The readers running: each may take its memory bound, and a thread that
// waits for one indexes nothing else meanwhile.
std::counting_semaphore<kPdfReaders>& reader_places() {
  // Built on the first call and shared by all threads, so the bound holds for the whole process,
  // not per caller.
  static std::counting_semaphore<kPdfReaders> places(kPdfReaders);
  return places;
}

// poppler prints its own diagnostics for damaged files; ingestion reports the
// outcome itself, so they are silenced.
void quiet_poppler() {
  poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
}

// write may take part of the bytes, so the loop goes on with the rest: 10 bytes of which 4 were
// taken leave 6. An interrupted call is repeated; on false the caller reads errno for its message.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The whole text must be one decimal number: "512" gives 512, while "", "-1", "512k" and a value
// past 64 bits give nothing.
std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void limit(int resource, std::uint64_t soft, std::uint64_t hard) {
  const rlimit bound{static_cast<rlim_t>(soft), static_cast<rlim_t>(hard)};
  ::setrlimit(resource, &bound);
}

std::string last_line(const std::vector<std::string>& lines, std::string_view otherwise) {
  return lines.empty() ? std::string(otherwise) : lines.back();
}

}  // namespace

bool read_by_pdf_reader(std::string_view path) {
  const vault::FileFormat* format = vault::find_format(vault::lower_extension(path));
  return format != nullptr && format->extractor == vault::Extractor::pdf;
}

int run_pdf_reader(int argc, char** argv) {
  // Killed with whatever started it, so that no reading goes on for a
  // program that is gone; one that went before this line was reached shows
  // as a parent other than the one named.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Without the variable the check is skipped, so the program also runs when started by hand; a
  // value that is no number counts as a parent that has gone.
  if (const char* parent = std::getenv(kParentVariable)) {
    const auto expected = number(parent);
    if (!expected || static_cast<std::uint64_t>(::getppid()) != *expected) return kParentGone;
  }
  const auto memory = argc == 4 ? number(argv[1]) : std::nullopt;
  const auto cpu_seconds = argc == 4 ? number(argv[2]) : std::nullopt;
  if (!memory || !cpu_seconds) {
    std::fprintf(stderr, "usage: %s <memory bytes> <cpu seconds> <pdf file>\n", argc > 0 ? argv[0] : kPdfReaderProgram);
    return kUsage;
  }
  // Set before poppler opens the file, so the document's own allocations fall under it. One that
  // fails surfaces as std::bad_alloc and ends in kOutOfMemory.
  limit(RLIMIT_AS, *memory, *memory);
  // At the soft limit the kernel sends SIGXCPU, at the hard one, a second later, SIGKILL. The
  // caller sees either as an end by signal.
  limit(RLIMIT_CPU, *cpu_seconds, *cpu_seconds + 1);
  quiet_poppler();
  try {
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(argv[3]));
    if (!doc) {
      std::fputs("the file cannot be opened as a PDF document\n", stderr);
      return kNotPdf;
    }
    if (doc->is_locked()) {
      std::fputs("the document is encrypted\n", stderr);
      return kLocked;
    }
    std::uint64_t written = 0;
    const int pages = doc->pages();
    for (int i = 0; i < pages; ++i) {
      std::unique_ptr<poppler::page> page(doc->create_page(i));
      if (!page) continue;
      const poppler::byte_array bytes = page->text().to_utf8();
      const std::string_view text(bytes.data(), bytes.size());
      // The line feed goes before each page but the first, so "a", "", "c" give "a\n\nc". A page
      // that cannot be created adds neither text nor separator.
      const std::string_view separator = i > 0 ? "\n" : "";
      written += separator.size() + text.size();
      // Tested before writing, with separators counted, so what reaches the output never passes
      // the cap.
      if (written > kExtractionCap) return kOverCap;
      if (!write_all(STDOUT_FILENO, separator) || !write_all(STDOUT_FILENO, text)) {
        std::fprintf(stderr, "cannot hand the text over: %s\n", util::errno_text(errno).c_str());
        return kFailed;
      }
    }
    return kRead;
  } catch (const std::bad_alloc&) {
    // Has to stand before the std::exception handler, which would otherwise catch it too and
    // report kFailed.
    return kOutOfMemory;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return kFailed;
  }
}

std::expected<std::string, PdfFailure> extract_pdf_text(const std::string& path, const PdfBounds& bounds) {
  using Kind = PdfFailure::Kind;
  const auto executable = platform::current_executable();
  if (!executable)
    return std::unexpected(PdfFailure{Kind::NoReader, "the running program's folder cannot be read"});
  const std::filesystem::path reader = executable->parent_path() / kPdfReaderProgram;

  // The text comes back through a memory file: the reader writes it at its
  // own pace and nothing here reads until it has ended.
  platform::UniqueFd output(::memfd_create("pdf-text", MFD_CLOEXEC));
  if (output.get() < 0) return std::unexpected(PdfFailure{Kind::NoReader, "no memory file: " + util::errno_text(errno)});

  // Rounded up, with one second more for the child's processor limit: 1500 ms gives 2, and the
  // child gets 3. A reader busy on one thread thus meets the caller's deadline first and is
  // reported as a timeout.
  const auto deadline_s = std::chrono::ceil<std::chrono::seconds>(bounds.deadline).count();
  platform::ChildOptions options;
  options.stdout_fd = output.get();
  options.timeout = bounds.deadline;
  options.capture_stderr = true;
  options.capture_cap = 4096;
  options.environment = {fmt::format("{}={}", kParentVariable, ::getpid())};
  // The place is held just while the child runs, and Leave returns it on an exception too. Waiting
  // for a place comes before run_child, so it does not use up the deadline.
  auto ran = [&] {
    auto& places = reader_places();
    places.acquire();
    struct Leave {
      std::counting_semaphore<kPdfReaders>& places;
      ~Leave() { places.release(); }
    } leave{places};
    return platform::run_child(reader.string(),
                               {std::to_string(bounds.memory), std::to_string(deadline_s + 1), path}, options);
  }();
  const auto mib = bounds.memory >> 20;
  if (!ran) {
    if (ran.error().kind == platform::ChildFailure::Timeout)
      return std::unexpected(PdfFailure{
          Kind::OverBound, fmt::format("reading its text took longer than {:g} s — the file is not indexed",
                                       std::chrono::duration<double>(bounds.deadline).count())});
    if (ran.error().kind == platform::ChildFailure::Ended)
      return std::unexpected(PdfFailure{Kind::NoReader, "the PDF reader was ended as the program stops"});
    return std::unexpected(
        PdfFailure{Kind::NoReader, fmt::format("cannot run {}: {}", reader.string(), ran.error().message)});
  }
  // Comes before the switch because an exit code has meaning only for a child that exited by
  // itself.
  if (WIFSIGNALED(ran->wait_status))
    return std::unexpected(PdfFailure{
        Kind::OverBound, fmt::format("the PDF reader ended on {} (past its {} MiB memory limit, or broken by the "
                                     "file) — the file is not indexed",
                                     ran->text(), mib)});
  switch (ran->exit_code()) {
    case kRead: break;
    case kOverCap: return std::unexpected(PdfFailure{Kind::OverBound, over_extraction_cap(path).message});
    case kOutOfMemory:
      return std::unexpected(PdfFailure{
          Kind::OverBound, fmt::format("reading its text needed more than {} MiB of memory — the file is not indexed",
                                       mib)});
    case kNotPdf:
    case kLocked:
    case kFailed:
      // The reader prints its reason just before it exits, so the last line is the one to show.
      return std::unexpected(PdfFailure{Kind::Unreadable, last_line(ran->stderr_lines, ran->text())});
    default:
      return std::unexpected(PdfFailure{
          Kind::NoReader, fmt::format("{} ended with {}: {}", reader.string(), ran->text(),
                                      last_line(ran->stderr_lines, "no message"))});
  }

  struct stat st{};
  if (::fstat(output.get(), &st) != 0)
    return std::unexpected(PdfFailure{Kind::NoReader, "cannot read the text back: " + util::errno_text(errno)});
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Checked again on this side, before a string of that size is allocated.
  if (size > kExtractionCap) return std::unexpected(PdfFailure{Kind::OverBound, over_extraction_cap(path).message});
  std::string text(size, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    // Reads at explicit offsets, because the child's writes through the shared open file have
    // moved its current position to the end.
    const ssize_t n = ::pread(output.get(), text.data() + got, text.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes before the expected size is a failure as well; otherwise the text would end in
    // the NULs it was filled with.
    if (n <= 0)
      return std::unexpected(PdfFailure{Kind::NoReader, "cannot read the text back: " + util::errno_text(errno)});
    got += static_cast<std::size_t>(n);
  }
  return text;
}

}  // namespace ingestion
