/*
 * Sends ingestion progress to the console and the UI: a reporter's message goes to both, and
 * without a reporter it goes to the console alone.
 */
#include "ingestion/index/ingestion_status.hpp"

#include "util/console.hpp"

namespace ingestion {

namespace {

constexpr const char* kIngestionStatusEvent = "ingestion-status";

// An empty string stays a string; only a missing value becomes null.
util::Json optional_json(const std::optional<std::string>& value) {
  return value ? util::Json(*value) : util::Json(nullptr);
}
}  // namespace

void to_json(util::Json& json, const IngestionStatusEvent& event) {
  util::Json out = util::Json::object();
  out["file_path"] = event.file_path;
  out["status"] = event.status;
  out["error"] = optional_json(event.error);
  // Tests presence, not value: a count of 0 is sent as 0, not null.
  out["chunks_count"] = event.chunks_count ? util::Json(*event.chunks_count) : util::Json(nullptr);
  out["progress_message"] = optional_json(event.progress_message);
  json = std::move(out);
}

void emit_ingestion_status(const platform::AppHandlePtr& app, const IngestionStatusEvent& event) {
  if (!app) return;
  app->emit(kIngestionStatusEvent, util::Json(event));
}

void StatusReporter::log_ingestion_status(const std::string& message) const {
  util::console::out("[" + file_path_ + "] " + message);
  // Filled by position, so reordering the struct's members would misplace these values; error and
  // chunk count go out as null.
  emit_ingestion_status(app_, {file_path_, "processing", std::nullopt, std::nullopt, message});
}

void report_chunk_progress(const std::string& message, const StatusReporterPtr& reporter) {
  if (reporter) {
    reporter->log_ingestion_status(message);
  } else {
    util::console::out(message);
  }
}

}  // namespace ingestion
