/*
 * Merges entities before relationships through one shared routine that differs only in its test
 * for sameness, then recomputes the overall confidence from the merged lists.
 */
#include "ingestion/entities/extraction_merge.hpp"

#include <algorithm>

namespace ingestion {

namespace {

template <typename T, typename Same>
void merge_list(std::vector<T>& target, std::vector<T>&& addition, Same same) {
  // Appended items are searched too, so twins within the addition itself also collapse into one.
  // On equal confidence the kept item stays.
  for (T& item : addition) {
    auto twin = std::find_if(target.begin(), target.end(), [&](const T& kept) { return same(kept, item); });
    if (twin == target.end()) {
      target.push_back(std::move(item));
    } else if (item.confidence > twin->confidence) {
      *twin = std::move(item);
    }
  }
}

}  // namespace

void merge_extraction_results(ExtractionResult& target, ExtractionResult addition) {
  merge_list(target.entities, std::move(addition.entities),
             [](const ExtractedEntity& a, const ExtractedEntity& b) { return a.name == b.name; });
  merge_list(target.relationships, std::move(addition.relationships),
             [](const ExtractedRelationship& a, const ExtractedRelationship& b) {
               return a.subject == b.subject && a.predicate == b.predicate && a.object == b.object;
             });
  // Counts after merging, so a replaced twin weighs once: items at 0.8 and 0.4 give 0.6.
  const std::size_t count = target.entities.size() + target.relationships.size();
  if (count == 0) return;
  double sum = 0;
  for (const auto& e : target.entities) sum += e.confidence;
  for (const auto& r : target.relationships) sum += r.confidence;
  target.confidence = sum / static_cast<double>(count);
}

}  // namespace ingestion
