/*
 * Builds the change event, stamps it with the local time and emits it through the app handle.
 */
#include "platform/vault_data_changed.hpp"

#include "util/time.hpp"

namespace platform {

void to_json(util::Json& out, const VaultDataChanged& event) {
  out = util::Json::object();
  out["area"] = event.area;
  out["tool"] = event.tool;
  out["summary"] = event.summary;
  out["timestamp"] = event.timestamp;
}

void emit_vault_data_changed(const AppHandle& app, std::vector<std::string> area, std::string_view tool,
                             std::string_view summary) {
  // Values follow the field order of VaultDataChanged; swapping tool and summary would still
  // compile.
  const VaultDataChanged event{std::move(area), std::string(tool), std::string(summary), util::now_rfc3339_local()};
  app.emit("vault-data-changed", event);
}

}  // namespace platform
