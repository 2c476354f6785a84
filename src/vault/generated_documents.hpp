#pragma once
// A pure path rule: whether a file looks like job-application material (a CV,
// a résumé, a cover letter), judged from the names of the file and its folder
// only. The file inventory reports it per file.
#include <string_view>

namespace vault {

// True when the file name or its folder name holds one of the words "cv",
// "resume", "coverletter", "applications" (or their plurals) or the pair
// "cover letter(s)", words split at any non-alphanumeric character.
bool is_likely_generated_document(std::string_view path);

}  // namespace vault
