// Peak memory of extraction on hostile and large documents: small files that
// expand to 80 MB (a slide deck, a workbook whose one shared string fills 80
// cells, a Word document), a 200 MB sparse CSV without a line end, and
// documents just under the 64 MiB extraction cap that extract in full. Each
// case runs in a child process of its own, so its figure is that child's
// peak resident memory less the same child's resident memory before the
// extractor ran; the cap is printed beside it, so a figure reads as a
// multiple of the cap.
//
//   extraction_memory_bench [--keep]   (--keep leaves the fixtures in $TMPDIR)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.hpp"
#include "ingestion/formats/extraction_utils.hpp"
#include "ingestion/formats/office_extract.hpp"
#include "ingestion/index/processing.hpp"
#include "ingestion/formats/spreadsheet_extract.hpp"
#include "ingestion/zip_writer.hpp"
#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;

std::string slide(const std::string& text) {
  return R"(<?xml version="1.0"?><p:sld xmlns:p="p" xmlns:a="a"><p:cSld><a:p><a:r><a:t>)" + text +
         "</a:t></a:r></a:p></p:cSld></p:sld>";
}

// Word-processor XML of `bytes` of text in paragraphs of ordinary words.
std::string document_xml(std::size_t bytes) {
  static const std::string sentence = "The river garden report covers the quarter budget and the team schedule. ";
  std::string xml = R"(<?xml version="1.0"?><w:document xmlns:w="w"><w:body>)";
  xml.reserve(bytes + bytes / 4);
  std::size_t text = 0;
  while (text < bytes) {
    xml += "<w:p><w:r><w:t>";
    for (int i = 0; i < 8; ++i) xml += sentence;
    xml += "</w:t></w:r></w:p>";
    text += 8 * sentence.size();
  }
  xml += "</w:body></w:document>";
  return xml;
}

struct Case {
  std::string name;
  fs::path file;
  std::function<std::string()> run;  // the outcome, as one line
};

template <typename T>
std::string outcome(const vault::IngestionResult<T>& result, std::size_t size) {
  if (!result) return "failed: " + result.error().message.substr(0, 60);
  return fmt::format("extracted {:.1f} MB", size / 1'000'000.0);
}

std::vector<Case> make_cases(const fs::path& dir) {
  using test_zip::Method;
  std::vector<Case> cases;
  {
    const fs::path p = dir / "expanding.pptx";
    const std::string text(40'000'000, 'w');
    test_zip::write(p, {{"ppt/slides/slide1.xml", slide(text), Method::Zstd},
                        {"ppt/slides/slide2.xml", slide(text), Method::Zstd}});
    cases.push_back({"pptx, 2 slides of 40 MB", p, [p] {
                       auto r = ingestion::extract_pptx(p);
                       return outcome(r, r ? r->size() : 0);
                     }});
  }
  {
    const fs::path p = dir / "expanding.xlsx";
    test_zip::write_fan_out_workbook(p);
    cases.push_back({"xlsx, 1 MB string in 80 cells", p, [p] {
                       auto r = ingestion::extract_xlsx(p);
                       return outcome(r, 0);
                     }});
  }
  {
    const fs::path p = dir / "expanding.docx";
    test_zip::write(p, {{"word/document.xml", document_xml(80'000'000), Method::Zstd}});
    cases.push_back({"docx, 80 MB of text", p, [p] {
                       auto r = ingestion::extract_docx(p);
                       return outcome(r, r ? r->size() : 0);
                     }});
  }
  {
    const fs::path p = dir / "large.docx";
    test_zip::write(p, {{"word/document.xml", document_xml(48'000'000), Method::Zstd}});
    cases.push_back({"docx, 48 MB of text (under the cap)", p, [p] {
                       auto r = ingestion::extract_docx(p);
                       return outcome(r, r ? r->size() : 0);
                     }});
  }
  {
    const fs::path p = dir / "sparse.csv";
    std::ofstream(p) << "a,b\n";
    fs::resize_file(p, 200'000'000);
    cases.push_back({"csv, 200 MB sparse", p, [p] {
                       auto r = ingestion::extract_csv(p);
                       return outcome(r, 0);
                     }});
  }
  {
    const fs::path p = dir / "large.txt";
    {
      std::ofstream out(p);
      const std::string line = "A plain line of notes about the river garden and the quarter budget.\n";
      for (std::size_t n = 0; n < 48'000'000; n += line.size()) out << line;
    }
    cases.push_back({"txt, 48 MB (under the cap)", p, [p] {
                       auto r = ingestion::read_text_capped(p.string());
                       return outcome(r, r ? r->size() : 0);
                     }});
  }
  return cases;
}

// Runs the case in a child; prints the child's peak memory above its start.
void measure(const Case& c) {
  int fds[2];
  if (::pipe(fds) != 0) return;
  std::fflush(stdout);  // or the child would print it again
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const long before_kb = bench::process_status("VmRSS");
    // Console lines of the extractors are not part of the figure.
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    const std::string result = c.run();
    const std::string line = fmt::format("{}\t{}\t{}", before_kb, bench::process_status("VmHWM"), result);
    (void)!::write(fds[1], line.data(), line.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string reply;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  long before_kb = 0, peak_kb = 0;
  char result[256] = {0};
  if (std::sscanf(reply.c_str(), "%ld\t%ld\t%255[^\n]", &before_kb, &peak_kb, result) < 2) {
    std::printf("%-38s %10.0f kB  child ended without a reply (status %d)\n", c.name.c_str(),
                fs::file_size(c.file) / 1e3, status);
    return;
  }
  const double extra_mb = (peak_kb - before_kb) / 1024.0;
  std::printf("%-38s %10.0f kB %12.0f MB %10.2f x cap   %s\n", c.name.c_str(), fs::file_size(c.file) / 1e3, extra_mb,
              extra_mb * 1024 * 1024 / static_cast<double>(ingestion::kExtractionCap), result);
}

}  // namespace

int main(int argc, char** argv) {
  const bool keep = argc > 1 && std::string(argv[1]) == "--keep";
  const fs::path dir = fs::path(test_support::make_temp_folder("velmorant-extraction-memory-"));
  fs::create_directories(dir);
  const auto cases = make_cases(dir);
  std::printf("extraction cap %llu bytes (%.0f MiB)\n", static_cast<unsigned long long>(ingestion::kExtractionCap),
              ingestion::kExtractionCap / 1048576.0);
  std::printf("%-38s %13s %15s %15s   %s\n", "case", "file size", "peak extra RSS", "peak / cap", "outcome");
  for (const Case& c : cases) measure(c);
  std::error_code ec;
  if (!keep) fs::remove_all(dir, ec);
  return 0;
}
