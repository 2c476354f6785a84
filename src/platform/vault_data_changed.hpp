#pragma once
// The UI event "vault-data-changed": tells open pages which areas of the
// memory changed, so they refresh those reads. Every emitter goes through here
// so the payload has one key order and one timestamp form.
#include <string>
#include <string_view>
#include <vector>

#include "platform/app_handle.hpp"
#include "util/json.hpp"

namespace platform {

struct VaultDataChanged {
  std::vector<std::string> area;  // "files", "graph", "entities", "facts", ... or "all"
  std::string tool;
  std::string summary;
  std::string timestamp;  // local time, RFC 3339 with the offset
};

// {area, tool, summary, timestamp}, in that order.
void to_json(util::Json& out, const VaultDataChanged& event);

// Emits the event stamped with the local time now; nothing when no page is open.
void emit_vault_data_changed(const AppHandle& app, std::vector<std::string> area, std::string_view tool,
                             std::string_view summary);

}  // namespace platform
