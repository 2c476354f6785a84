#include "ingestion/index/ingestion_status.hpp"

#include "util/console.hpp"

namespace ingestion {

namespace {
util::Json optional_json(const std::optional<std::string>& value) {
  return value ? util::Json(*value) : util::Json(nullptr);
}
}  // namespace

util::Json IngestionStatusEvent::to_json() const {
  util::Json out = util::Json::object();
  out["file_path"] = file_path;
  out["status"] = status;
  out["error"] = optional_json(error);
  out["chunks_count"] = chunks_count ? util::Json(*chunks_count) : util::Json(nullptr);
  out["progress_message"] = optional_json(progress_message);
  return out;
}

void emit_ingestion_status(const platform::AppHandlePtr& app, const IngestionStatusEvent& event) {
  if (!app) return;
  app->emit(kIngestionStatusEvent, event.to_json());
}

void StatusReporter::log_ingestion_status(const std::string& message) const {
  util::console::out("[" + file_path_ + "] " + message);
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
