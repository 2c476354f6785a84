#pragma once
// Plain text of RTF documents.
#include <string>
#include <string_view>

namespace ingestion {

// Drops control words (a backslash up to the next ASCII white space or brace)
// and group braces, keeps escaped braces, then trims every line and drops the
// empty ones. Hex and Unicode escapes are not interpreted. Never fails.
std::string extract_rtf_text(std::string_view rtf);

}  // namespace ingestion
