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

#include "db/core/connection.hpp"
#include "ingestion/index/chunk_store.hpp"
#include "platform/app_handle.hpp"
#include "util/hook_slot.hpp"
#include "vault/ingestion_error.hpp"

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
  // the path is this run's (a second reach for a file in flight, the rescan
  // and a watcher worker at once, must not delete what the first run stored),
  // and only in the commit that stores the new ones.
  void start(const std::string& path, EarlierChunks earlier);
  // A document stored as it is read (a concept document): its chunks are
  // embedded first, then it is read again and stored in one commit.
  void store_as_read(Pending& pending);
  // Takes the write lock for the file's commit; false (the failure told and
  // the file tried again, or the run superseded) when nothing may be stored.
  bool began_store(Pending& pending, db::BatchCommittedOnExit& batch);
  // Runs `store` (which sets `result`) in a savepoint that first clears the
  // earlier records when the run replaces them. A failure of the moment rolls
  // the savepoint back, so the earlier records stay whole. False when the
  // savepoint could not be taken (told, and the file tried again).
  bool replace_records(Pending& pending, vault::IngestionResult<std::size_t>& result,
                       const std::function<void()>& store);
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

// Processes the file again, without status events: its old chunks and cache
// row go in the commit that stores the new records and the state it read
// (its fingerprint, taken before reading; none when the file changed while it
// was read), so a search finds the old version or the new one, never none,
// and the watcher's event of the write before this call costs a look-up. A
// failure of the moment (a busy or full database, an embedder fault) leaves
// the old records; a lasting one (the content is refused) leaves the file
// remembered as skipped. A run of the watcher or a rescan that read the file
// before this call stores nothing of it (see note_own_write).
vault::IngestionResult<std::size_t> reindex_file(const std::string& path, const std::string& db_path);

// Tells the pipeline that the program itself has just written or removed
// `path` and stores (or removes) its records on its own: a run of the watcher
// or a rescan that began reading the file before stores nothing of what it
// read, so no search after the write's answer sees the state before it.
// reindex_file calls it; the agents' deletion calls it before it deletes.
void note_own_write(const std::string& path);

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
