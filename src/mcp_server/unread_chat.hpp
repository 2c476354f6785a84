#pragma once
// The unread-chat notice on tool replies: after every admitted tool call, the
// agent's unread chat messages (at most 5, bodies cut to 500 characters) are
// added to a successful reply, and each one shown counts as a delivery.
#include <string>

#include "mcp_server/state.hpp"
#include "util/json.hpp"

namespace mcp_server {

inline constexpr std::size_t kUnreadNoticeMessages = 5;
inline constexpr std::size_t kUnreadNoticeBodyChars = 500;

// The notice text for the messages {id, from, body, created_at}.
std::string unread_chat_notice_text(const std::vector<util::Json>& messages);

// Puts the notice into the reply: as "velmorant_unread_chat" of an object
// structured result (and the first text when it mirrors that result), else at
// the end of the first text.
void attach_unread_chat(util::Json& reply, const std::string& notice);

}  // namespace mcp_server
