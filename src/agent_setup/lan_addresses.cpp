/*
 * Turns the machine's IPv4 addresses into the endpoint information given to agents. The system's
 * interfaces and host name are gathered first and passed to a ranking that makes no system calls.
 * The ranking drops loopback and link-local addresses, splits the rest by interface name and
 * subnet, and sorts both groups. The first recommended address becomes the primary one and the
 * host of the LAN endpoints. When gathering fails, the result still holds the loopback endpoints.
 */
#include "agent_setup/lan_addresses.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include <fmt/format.h>

#include "util/text.hpp"

namespace agent_setup {

namespace {

// Matched anywhere in the name and in lower case, so an addition must be lower case and long
// enough not to occur inside ordinary adapter names.
constexpr std::array<std::string_view, 20> kVirtualWords = {
    "vethernet", "virtualbox", "vmware", "hyper-v",   "hyperv", "docker", "wsl",  "loopback", "bluetooth",      "tap",
    "tun",       "nordlynx",   "hamachi", "zerotier", "tailscale", "npcap", "vpn", "pseudo",  "bridge", "default switch"};
// Linux names of virtual interfaces that the words above miss.
constexpr std::array<std::string_view, 12> kVirtualPrefixes = {"veth", "virbr", "br-",    "docker", "wg",   "lxc",
                                                               "lxd",  "podman", "cni",  "flannel", "vnet", "kube"};

// Expects a name already in lower case, since both lists are compared as they stand.
bool is_virtual(const std::string& lower_name) {
  for (auto w : kVirtualWords)
    if (lower_name.find(w) != std::string::npos) return true;
  for (auto p : kVirtualPrefixes)
    if (lower_name.starts_with(p)) return true;
  return false;
}

// inet_pton stores the bytes in network order, so o[0] is the first number of the address on any
// machine. On failure o is left as it was.
bool parse_v4(const std::string& ip, std::array<unsigned, 4>& o) {
  in_addr a{};
  if (inet_pton(AF_INET, ip.c_str(), &a) != 1) return false;
  auto* b = reinterpret_cast<const unsigned char*>(&a);
  for (int i = 0; i < 4; ++i) o[i] = b[i];
  return true;
}

// Only neighbours are compared, so the list must be sorted first. The first of several equal
// addresses stays, with its interface name.
void dedupe(std::vector<LanAddress>& list) {
  list.erase(std::unique(list.begin(), list.end(), [](const LanAddress& a, const LanAddress& b) { return a.ip == b.ip; }),
             list.end());
}

// Higher is better, and the tests run from the most specific name to the least: eth0 gets 90,
// enp3s0 gets 85 and an unknown name 50. A wireless card named wlp3s0 matches none of the words,
// so it needs the wireless flag to reach 100.
int interface_name_score(std::string_view interface_name, bool wireless) {
  if (wireless) return 100;
  const std::string n = util::to_lower(interface_name);
  if (n.find("wi-fi") != std::string::npos || n.find("wifi") != std::string::npos || n.find("wlan") != std::string::npos)
    return 100;
  if (n.find("ethernet") != std::string::npos || n.starts_with("eth")) return 90;
  if (n.find("en") != std::string::npos) return 85;
  if (n.find("local area connection") != std::string::npos) return 80;
  return 50;
}

McpEndpointUrls build_endpoint_urls(std::string_view host, std::uint16_t port) {
  const std::string base = fmt::format("http://{}:{}", host, port);
  return {base + "/mcp", base + "/sse", base + "/rpc", base + "/health"};
}

}  // namespace

McpSetupInfo rank_lan_addresses_from(std::uint16_t port, const std::vector<InterfaceAddress>& addresses,
                                     std::optional<std::string> hostname) {
  McpSetupInfo info;
  info.port = port;
  std::vector<std::pair<int, LanAddress>> recommended;
  for (const auto& a : addresses) {
    std::array<unsigned, 4> o{};
    if (!a.is_ipv4 || !parse_v4(a.ip, o)) continue;
    if (o[0] == 127) continue;
    if (a.ip.starts_with("169.254.")) continue;
    const std::string lower = util::to_lower(a.interface);
    LanAddress entry{a.ip, a.interface};
    const int score = interface_name_score(a.interface, a.wireless);
    // The name decides before the subnet and the score do: "vEthernet" contains "ethernet" and
    // would otherwise be recommended with 90.
    if (is_virtual(lower)) {
      info.other_ipv4_addresses.push_back(entry);
    } else if (o[0] == 172 && o[1] >= 16 && o[1] <= 31) {
      if (score > 50)
        recommended.emplace_back(score, entry);
      else
        info.other_ipv4_addresses.push_back(entry);
    } else if (o[0] == 192 && o[1] == 168 && (o[2] == 33 || o[2] == 56 || o[2] == 59 || o[2] == 122)) {
      info.other_ipv4_addresses.push_back(entry);
    } else {
      recommended.emplace_back(score, entry);
    }
  }
  std::stable_sort(recommended.begin(), recommended.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second.ip < b.second.ip;
  });
  for (auto& [score, entry] : recommended) info.recommended_lan_ipv4_addresses.push_back(std::move(entry));
  std::stable_sort(info.other_ipv4_addresses.begin(), info.other_ipv4_addresses.end(),
                   [](const LanAddress& a, const LanAddress& b) { return a.ip < b.ip; });
  dedupe(info.recommended_lan_ipv4_addresses);
  dedupe(info.other_ipv4_addresses);
  for (const auto& a : info.recommended_lan_ipv4_addresses) info.lan_ipv4_addresses.push_back(a.ip);
  // With no recommended address, the primary address and the LAN endpoints stay empty, even if
  // there are other addresses.
  if (!info.lan_ipv4_addresses.empty()) {
    info.primary_lan_ipv4 = info.lan_ipv4_addresses.front();
    info.lan_endpoints = build_endpoint_urls(*info.primary_lan_ipv4, port);
  }
  // The name goes into JSON, which must be UTF-8, so a name in another encoding is replaced just
  // like a missing or empty one.
  info.hostname = hostname && util::is_valid_utf8(*hostname) && !hostname->empty() ? *hostname : "localhost";
  info.localhost_base = fmt::format("http://127.0.0.1:{}", port);
  info.localhost_endpoints = build_endpoint_urls("127.0.0.1", port);
  info.lan_access = false;
  return info;
}

McpSetupInfo rank_lan_addresses(std::uint16_t port) {
  std::vector<InterfaceAddress> addresses;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* it = list; it; it = it->ifa_next) {
      // An interface can be listed without an address, so the pointer is tested before its family
      // is read.
      if (!it->ifa_addr || !(it->ifa_flags & IFF_UP) || it->ifa_addr->sa_family != AF_INET) continue;
      char buf[INET_ADDRSTRLEN] = {};
      auto* sin = reinterpret_cast<sockaddr_in*>(it->ifa_addr);
      if (!inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) continue;
      std::error_code ec;
      // The error_code form keeps a failed lookup from throwing; the interface then counts as not
      // wireless.
      bool wireless = std::filesystem::exists(std::filesystem::path("/sys/class/net") / it->ifa_name / "wireless", ec);
      addresses.push_back({it->ifa_name, buf, true, wireless});
    }
    // The names and addresses were copied into strings above, so nothing refers to the list any
    // more.
    freeifaddrs(list);
  }
  std::optional<std::string> hostname;
  // The zeroed buffer and the length one short of it keep the name terminated even when
  // gethostname cuts it off.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0) hostname = host;
  return rank_lan_addresses_from(port, addresses, hostname);
}

void to_json(util::Json& json, const McpEndpointUrls& u) {
  util::Json j = util::Json::object();
  j["streamable_http"] = u.streamable_http;
  j["sse"] = u.sse;
  j["legacy_rpc"] = u.legacy_rpc;
  j["health"] = u.health;
  json = std::move(j);
}

void to_json(util::Json& json, const McpSetupInfo& info) {
  auto addr_list = [](const std::vector<LanAddress>& list) {
    util::Json arr = util::Json::array();
    for (const auto& a : list) arr.push_back({{"ip", a.ip}, {"interface", a.interface}});
    return arr;
  };
  util::Json j = util::Json::object();
  j["port"] = info.port;
  j["hostname"] = info.hostname;
  j["localhost_base"] = info.localhost_base;
  j["recommended_lan_ipv4_addresses"] = addr_list(info.recommended_lan_ipv4_addresses);
  j["other_ipv4_addresses"] = addr_list(info.other_ipv4_addresses);
  j["lan_ipv4_addresses"] = info.lan_ipv4_addresses;
  // Absent values are written as null, so the keys exist in each answer.
  j["primary_lan_ipv4"] = info.primary_lan_ipv4 ? util::Json(*info.primary_lan_ipv4) : util::Json(nullptr);
  j["localhost_endpoints"] = util::Json(info.localhost_endpoints);
  if (info.lan_endpoints)
    j["lan_endpoints"] = util::Json(*info.lan_endpoints);
  else
    j["lan_endpoints"] = nullptr;
  j["lan_access"] = info.lan_access;
  json = std::move(j);
}

}  // namespace agent_setup
