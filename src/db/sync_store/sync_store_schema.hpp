#pragma once
// What device sync keeps in the database: settings (app_settings, where other
// areas keep their flags too), paired devices, the sync manifest and the
// hashes agreed with each device.
#include "db/core/schema_parts.hpp"

namespace db {

extern const SchemaPart kSyncStoreSchema;

}  // namespace db
