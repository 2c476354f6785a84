#pragma once
// The visible text of an HTML or XHTML document (web pages, e-book chapters).
#include <string>
#include <string_view>

namespace ingestion {

// The text nodes of the body, in document order, joined by one space, without
// script and style content; the whole document's text when the body has none.
// White space is collapsed to single spaces, so the result is one line.
// Malformed markup still gives whatever text the parser recovers. Never fails.
std::string extract_html_text(std::string_view html);

}  // namespace ingestion
