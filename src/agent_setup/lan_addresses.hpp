#pragma once
// How agents reach the connector: the loopback endpoints and the machine's
// IPv4 addresses ranked into recommended LAN addresses and the rest (virtual
// and VPN adapters, a few private subnets of virtual machines).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace agent_setup {

struct LanAddress {
  std::string ip;
  std::string interface;
  bool operator==(const LanAddress&) const = default;
};

struct McpEndpointUrls {
  std::string streamable_http;
  std::string sse;
  std::string legacy_rpc;
  std::string health;
};

struct McpSetupInfo {
  std::uint16_t port = 0;
  std::string hostname;
  std::string localhost_base;
  std::vector<LanAddress> recommended_lan_ipv4_addresses;
  std::vector<LanAddress> other_ipv4_addresses;
  std::vector<std::string> lan_ipv4_addresses;
  std::optional<std::string> primary_lan_ipv4;
  McpEndpointUrls localhost_endpoints;
  std::optional<McpEndpointUrls> lan_endpoints;
  bool lan_access = false;
};

// One usable unicast address of an interface, as the system lists it.
struct InterfaceAddress {
  std::string interface;
  std::string ip;       // textual address
  bool is_ipv4 = true;
  bool wireless = false;  // Linux: /sys/class/net/<if>/wireless exists
};

// The ranking over a given interface list and host name (testable core).
McpSetupInfo rank_lan_addresses_from(std::uint16_t port, const std::vector<InterfaceAddress>& addresses,
                                     std::optional<std::string> hostname);
// Over the system's interfaces (getifaddrs, IFF_UP) and gethostname.
McpSetupInfo rank_lan_addresses(std::uint16_t port);

void to_json(util::Json& json, const McpEndpointUrls& urls);
void to_json(util::Json& json, const McpSetupInfo& info);

}  // namespace agent_setup
