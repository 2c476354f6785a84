#pragma once
// What a browser sees when it opens the UI with an address of an earlier run
// (or a copy without its secret): a short page that says the address has
// expired and where the current one is, instead of a bare refusal. The page
// holds no secret and loads nothing.
#include <string>
#include <string_view>

namespace app {

// True for a refused request that a person most likely typed or clicked: a
// GET or HEAD of a page (not of the command or event routes) that named this
// server's own address.
bool answers_with_expired_page(std::string_view method, std::string_view path, bool own_host);

// The page's HTML.
const std::string& expired_address_page();

}  // namespace app
