#pragma once
// Text of PDF documents through poppler, read in a program of its own. One
// page's text call cannot be stopped from outside, and a small file whose
// content stream inflates to hundreds of megabytes of text operators holds
// it for many minutes and gigabytes; in a child process it runs under a
// memory limit and is killed at a deadline, and what it gives back may not
// pass the extraction cap. A few such files at once must not take all the
// memory or every thread that indexes: no more than kPdfReaders readers run
// at a time, and none outlives the program.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace ingestion {

// The name printed before a PDF is read.
inline constexpr const char* kPdfExtractorName = "poppler";

// Reader programs that run at once in the process, whoever asks; a further
// reading waits for one of them to end.
inline constexpr std::size_t kPdfReaders = 2;

// Whether reading the file at `path` runs a reader program (a PDF).
bool read_by_pdf_reader(std::string_view path);

// What one PDF may take: the reader's address space (libraries included)
// and the time the caller waits for it.
struct PdfBounds {
  std::uint64_t memory = std::uint64_t{512} << 20;
  std::chrono::milliseconds deadline{120'000};
};

struct PdfFailure {
  enum class Kind {
    Unreadable,  // not a PDF, damaged or encrypted: the reader's own answer
    OverBound,   // past the memory limit, the deadline or the extraction cap
    NoReader,    // the reader program could not be run, or was ended as the program stops
  };
  Kind kind;
  std::string message;
};

// The text of every page in order, pages separated by a line feed, read by
// the reader program under `bounds`, once fewer than kPdfReaders others
// run. The document is read by poppler itself, not into a text buffer
// first.
[[nodiscard]] std::expected<std::string, PdfFailure> extract_pdf_text(const std::string& path,
                                                                      const PdfBounds& bounds = {});

// The reader program's whole work: "<program> <memory bytes> <cpu seconds>
// <path>" limits its own address space and processor time, then writes the
// text to standard output. It is killed when the thread that started it
// ends (the program's end included); with the starter's process id in
// VELMORANT_PDF_READER_PARENT it ends at once, status 6, when that process
// has gone before it could ask for that. Exit status 0 when all of it was
// written; 2 when the file cannot be read as a PDF, 3 when it is encrypted
// (the reason on standard error); 4 when the text passes the extraction cap;
// 5 when memory ran out; 64 for wrong arguments.
int run_pdf_reader(int argc, char** argv);

}  // namespace ingestion
