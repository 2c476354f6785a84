#pragma once
// Pairing over the endpoint. The dialler sends its hello (the code's secret
// and its own listening addresses) as data, then finish. The server admits a paired device as it is, and a device that
// is not paired only with the open window's unspent secret; it records the
// device with the hello's addresses and closes with code 0 "paired", else code 1 "not paired and no
// pairing window open". The dialler records the server only after "paired".
#include <string>

#include "device_sync/endpoint.hpp"
#include "util/json.hpp"

namespace device_sync {

ProtocolHandler pairing_protocol(std::string db_path, pairing::PairingWindow& window);

// Client half: dials the code's device, requires its id, and records it under
// the label. Answers {"device_id"}. Blocks; call from outside the endpoint.
[[nodiscard]] std::expected<util::Json, std::string> pair_with_code(Endpoint& endpoint, const std::string& db_path,
                                                                    const std::string& code,
                                                                    const std::optional<std::string>& label);

}  // namespace device_sync
