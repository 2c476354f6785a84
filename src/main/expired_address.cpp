/*
 * Picks out the refused requests that deserve a readable HTML page and holds that page's text,
 * which is built once and shared by reference for the life of the process.
 */
#include "main/expired_address.hpp"

namespace app {

bool answers_with_expired_page(std::string_view method, std::string_view path, bool own_host) {
  // The slash in the prefix matters: "/ipc" and "/ipc/x" are left out, while a path such as
  // "/ipcs" still counts as a page.
  if (!own_host || (method != "GET" && method != "HEAD")) return false;
  return path != "/ipc" && !path.starts_with("/ipc/");
}

const std::string& expired_address_page() {
  static const std::string page =
      "<!doctype html>\n"
      "<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Velmorant Rozor - address expired</title></head>\n"
      "<body style=\"font-family: sans-serif; background: #0f0f23; color: #eee; padding: 3em\">\n"
      "<h1>This address has expired</h1>\n"
      "<p>Velmorant Rozor gives its UI a new address each time it starts, and an address works only once in "
      "each browser. Open the address that the running program printed last (it starts with "
      "<code>http://127.0.0.1:</code> and ends with <code>?token=</code> and a secret).</p>\n"
      "</body></html>\n";
  return page;
}

}  // namespace app
