#pragma once
// From one reported path to the index: the decision what the index has to do
// (drop a gone file, read back profile.md, relink an unchanged file, ingest a
// new or changed one), the status wrapper that runs one ingestion with its UI
// events, the batch that reads ahead across the files of a walk, and the
// re-index of one file for the connector's tools.
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "ingestion/index/chunk_store.hpp"
#include "vault/ingestion_error.hpp"
#include "platform/app_handle.hpp"
#include "util/hook_slot.hpp"

namespace ingestion {

// Applies one settled change of a path (the watcher's debounce workers call
// it). Uses the current database path when one is set. A path whose metadata
// reads as missing (ENOENT, ENOTDIR) leaves the index and the sync manifest,
// with every file below it (a folder that went); a path that is a folder now
// drops the records of a file that had its name. Any other failure to read
// it is reported and changes nothing, so a file that is only unreadable for
// a moment never loses its records. A run of such a path that goes on
// meanwhile is taken again once it ends, so what it stores late goes too.
void handle_path_change(const std::string& path, const std::string& db_path, const platform::AppHandlePtr& app);

// Files handed over one after another (a folder walk), ingested with
// read-ahead: each file is decided on and, when it is to be indexed, read,
// parsed and chunked as it is added; the chunks of several documents then go
// through the embedder together, and each document is stored, recorded and
// reported on its own, exactly as ingest_or_update_file does it. A document
// that fails fails alone; one that is gone from the disk by the time its turn
// to be stored comes leaves the index instead. Pending documents stay marked
// as in flight, so a change reported meanwhile is ingested again after them.
// A full batch is embedded on a thread of its own while the caller's thread
// stores the batch before it and reads the files after it, so the store and
// the readers wait for the encoder only at the end; every other step (and
// every call of the embedder outside a batch) stays on the caller's thread,
// one at a time, in the order of the files. Not for use from several threads.
class IngestBatch {
 public:
  IngestBatch(std::string db_path, platform::AppHandlePtr app, ChunkEmbedder embed = {});
  ~IngestBatch();
  IngestBatch(const IngestBatch&) = delete;
  IngestBatch& operator=(const IngestBatch&) = delete;

  // ingest_or_update_file of one path; the embedding and what follows it may
  // wait for later files or flush().
  void add(const std::string& path);
  // ingest_file_with_status of one path, likewise.
  void add_with_status(const std::string& path);
  // Embeds, stores and reports every pending document.
  void flush();

 private:
  struct Pending;
  struct Batch;
  enum class EarlierChunks { keep, clear };
  // The status wrapper up to chunking. Earlier chunks are cleared only once
  // the path is this run's: a second reach for a file in flight (the rescan
  // and a watcher worker at once) must not delete what the first run stored.
  void start(const std::string& path, EarlierChunks earlier);
  // The pending documents, their stored chunks moved into one list.
  Batch take_pending();
  // Starts embedding the pending documents on a thread of their own, then
  // stores the batch embedded before them.
  void hand_over();
  // Waits for the batch ahead, if any, to be embedded.
  void settle();
  // Stores, records and reports each document of an embedded batch.
  void store(Batch& batch);
  void finish(Pending& pending, const ChunkEmbedder& embed, Vectors vectors = Vectors::made_here);

  std::string db_path_;
  platform::AppHandlePtr app_;
  ChunkEmbedder embed_;
  // embed_ for the caller's thread: the batch on the thread finishes first,
  // so the embedder is never called twice at once.
  ChunkEmbedder settled_embed_;
  std::vector<std::unique_ptr<Pending>> pending_;
  std::size_t pending_chunks_ = 0;
  std::size_t pending_bytes_ = 0;
  // The batch handed ahead, and its embedding until settled (declared after
  // the batch, which the embedding writes, so it ends first).
  std::unique_ptr<Batch> handed_;
  std::future<void> embedding_;
};

// Clears the file's chunks and cache row and processes it again, without
// status events and without writing the cache.
vault::IngestionResult<std::size_t> reindex_file(const std::string& path, const std::string& db_path);

// Tells device sync that a file changed or is gone (a path that is gone
// takes every path below it along). Installed by device sync
// at start-up (it sits above ingestion); without it nothing is told.
using ManifestUpdate = std::function<void(const std::string& db_path, const std::string& path, bool removed)>;
extern util::HookSlot<ManifestUpdate> manifest_update_hook;

// For tests: not for other modules.
// Ingests the file when it is new or changed; relinks it when it is unchanged.
// Ignored, unsupported and the profile file are handled as such. Failures are
// reported through events and the console, never returned.
void ingest_or_update_file(const std::string& path, const std::string& db_path, const platform::AppHandlePtr& app);

// Pending documents of a batch are embedded together once they hold this
// many chunks (or a bound of bytes first): enough sentences for each encoder
// thread to take whole ones.
inline constexpr std::size_t kBatchChunks = 128;

// The status wrapper: one ingestion of `path` with its "processing" and final
// events, the file-cache row and the timeline entry. A second run for a path
// already in flight is dropped with a console line.
void ingest_file_with_status(const std::string& path, const std::string& db_path, const platform::AppHandlePtr& app);

}  // namespace ingestion
