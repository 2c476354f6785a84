#pragma once
// Making sure profile.md exists at the top of the vault: a copy renamed by
// the user is moved back, otherwise the file is written from the profile.
#include <string>

namespace mirrors {

// Never fails its caller; every problem ends in one console line.
void seed_profile_md(const std::string& vault_root, const std::string& db_path);

}  // namespace mirrors
