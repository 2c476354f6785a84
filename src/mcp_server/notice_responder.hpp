#pragma once
// The notice responder: while the connector does not serve (switched off,
// retired version) or refuses another computer (network access off), agents
// get JSON-RPC replies that say why and what the user should do, with the
// single tool velmorant_drive_status.
#include <string>
#include <string_view>

#include "mcp_server/state.hpp"
#include "net/http_types.hpp"
#include "util/hook_slot.hpp"
#include "util/json.hpp"

namespace mcp_server {

struct NoticeReason {
  std::string_view reason;
  std::string_view message;
  std::string action;
  std::string_view until;
  unsigned http_status;
};

inline constexpr std::size_t kNoticeBodyLimit = 65'536;

NoticeReason network_access_off_reason();

// Whether this version is retired. The update check installs the question;
// until then no version counts as retired.
bool version_is_retired();
extern util::HookSlot<std::function<bool()>> retirement_check_hook;

namespace notice {

// The body's "id" when it is a number or a text, else null.
util::Json request_id(const util::Json& parsed_body);
HttpResponse handle_notice_rpc(std::string_view body, const NoticeReason& reason);

}  // namespace notice

// The notice server's router: GET /health, everything else answered by the
// responder with the reason of the moment.
Router notice_router();

// For tests: not for other modules.
NoticeReason connector_off_reason();
// "[reason] message Your agent cannot use the vault until ... Tell your user: action"
std::string notice_text(const NoticeReason& reason);

}  // namespace mcp_server
