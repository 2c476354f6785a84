// The machine's addresses ranked for the Connect tab.
#include "agent_setup/lan_addresses.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(LanAddresses, RanksAdaptersAndSkipsVirtualOnes) {
  std::vector<agent_setup::InterfaceAddress> list = {
      {"vEthernet (WSL)", "172.24.0.1", true, false}, {"wlp2s0", "192.168.1.20", true, true},
      {"Ethernet 2", "172.20.10.5", true, false},     {"neutral", "172.20.10.6", true, false},
      {"neutral", "192.168.56.1", true, false},       {"lo", "127.0.0.1", true, false},
      {"eth0", "169.254.10.20", true, false},         {"docker0", "172.17.0.1", true, false},
      {"veth12ab", "10.1.1.1", true, false},          {"enp3s0", "192.168.1.100", true, false},
      {"enp3s1", "192.168.1.100", true, false},
  };
  auto info = agent_setup::rank_lan_addresses_from(3001, list, "desk");
  std::vector<std::string> recommended, other;
  for (const auto& a : info.recommended_lan_ipv4_addresses) recommended.push_back(a.ip);
  for (const auto& a : info.other_ipv4_addresses) other.push_back(a.ip);
  EXPECT_EQ(recommended, (std::vector<std::string>{"192.168.1.20", "172.20.10.5", "192.168.1.100"}));
  // These come back in ascending order, not in input order.
  EXPECT_EQ(other, (std::vector<std::string>{"10.1.1.1", "172.17.0.1", "172.20.10.6", "172.24.0.1", "192.168.56.1"}));
  EXPECT_EQ(info.primary_lan_ipv4, "192.168.1.20");
  EXPECT_EQ(info.localhost_endpoints.health, "http://127.0.0.1:3001/health");
  // With no interfaces and no host name the LAN fields are JSON null and the hostname falls back
  // to "localhost".
  auto none = util::Json(agent_setup::rank_lan_addresses_from(3001, {}, std::nullopt));
  EXPECT_TRUE(none["primary_lan_ipv4"].is_null());
  EXPECT_TRUE(none["lan_endpoints"].is_null());
  EXPECT_EQ(none["hostname"], "localhost");
}

}  // namespace
