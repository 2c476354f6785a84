#pragma once
// What ingestion tells the user about each file: the "ingestion-status" UI
// event and its payload, and the per-file status reporter through which
// document processing reports progress while the status wrapper runs it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/app_handle.hpp"
#include "util/json.hpp"

namespace ingestion {

inline constexpr const char* kNoExtractableContent = "No extractable content; no chunks were indexed.";

// Payload of "ingestion-status"; every key is always present, null when absent.
struct IngestionStatusEvent {
  std::string file_path;
  std::string status;  // "processing", "completed", "skipped", "failed" or "deleted"
  std::optional<std::string> error;
  std::optional<std::uint64_t> chunks_count;
  std::optional<std::string> progress_message;
};
// Keys in the order file_path, status, error, chunks_count, progress_message.
void to_json(util::Json& json, const IngestionStatusEvent& event);

// Sends the event to every page of the UI; does nothing without a handle or a
// listener (service mode). Thread-safe.
void emit_ingestion_status(const platform::AppHandlePtr& app, const IngestionStatusEvent& event);

// The progress sink of one file: holds the application handle and the file's
// path. Immutable, so any thread may call it.
class StatusReporter {
 public:
  StatusReporter(platform::AppHandlePtr app, std::string file_path)
      : app_(std::move(app)), file_path_(std::move(file_path)) {}

  // "[Velmorant] [<path>] <message>" on stdout and a "processing" event whose
  // progress_message is the message.
  void log_ingestion_status(const std::string& message) const;

  const std::string& file_path() const { return file_path_; }

 private:
  platform::AppHandlePtr app_;
  std::string file_path_;
};

using StatusReporterPtr = std::shared_ptr<const StatusReporter>;

// Progress of a document: through the reporter when processing runs under the
// status wrapper, else the console line "[Velmorant] <message>".
void report_chunk_progress(const std::string& message, const StatusReporterPtr& reporter);

}  // namespace ingestion
