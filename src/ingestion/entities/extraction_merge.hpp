#pragma once
// Folding a second entity-extraction result (the model-assisted fallback's)
// into the rule-based one.
#include "ingestion/entities/entity_extraction.hpp"

namespace ingestion {

// Entities are the same when their names are equal (exact); relationships
// when subject, predicate and object are. A newcomer replaces its twin in
// place only with a strictly greater confidence, and is appended when it has
// none. Afterwards the target's confidence is the mean over all its entities
// and relationships (left as it was when it holds neither). The addition's
// own confidence is ignored. Never fails.
void merge_extraction_results(ExtractionResult& target, ExtractionResult addition);

}  // namespace ingestion
