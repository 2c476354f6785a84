#pragma once
// Holds ingestion:: names; sits in mirrors/, below ingestion, with the other files written from the store and read back.
// Keeps OKF concept files in step with their entities: after an entity whose id
// names a concept is written, its file in the vault is rewritten.

namespace ingestion::okf_sync {

// Installs the concept-file rewrite into the entity store. Called once at
// start-up in both modes; the rewrite acts only while current paths are set and
// the vault holds a front-matter bundle.
void install_concept_file_writer();

}  // namespace ingestion::okf_sync
