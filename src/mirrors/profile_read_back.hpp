#pragma once
// Reading profile.md back into the profile entity after the user edited it.
#include <string>

#include "platform/app_handle.hpp"

namespace mirrors {

// Reads the front matter and body of `path` into the profile entity: type is
// ignored, display_name (trimmed, first one wins) renames it, every other
// non-empty field and the body (as "about") are merged into its metadata.
// Missing or malformed front matter changes nothing. On success sends
// "vault-data-changed". Never fails; problems are printed.
void sync_profile_file(const std::string& path, const std::string& db_path, const platform::AppHandlePtr& app);

}  // namespace mirrors
