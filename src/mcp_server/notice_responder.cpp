/*
 * Answers agents' requests with an explanation of why the vault can't be used right now and what
 * the user must do. notice_router sends GET /health to a status reply and hands every other
 * request's body to handle_notice_rpc, which speaks just enough JSON-RPC for a client to connect,
 * find one status tool and read the notice. Both replies are shaped by a NoticeReason. The router
 * asks for the reason on each request, so a change shows up without rebuilding it.
 */
#include "mcp_server/notice_responder.hpp"

#include <mutex>

#include <fmt/format.h>

#include "mcp_server/state.hpp"
#include "util/build_info.hpp"

namespace mcp_server {

namespace {

// The maker's download host; a build setting.
#ifndef VELMORANT_DOWNLOAD_HOST
#define VELMORANT_DOWNLOAD_HOST "velmorant.example"
#endif

// Declared ahead because current_reason uses it before its definition further down, in the
// reopened unnamed namespace.
NoticeReason app_retired_reason();

// Retirement is asked first, so a retired version whose connector is also off reports app_retired,
// and the user is told to update rather than to flip the switch.
NoticeReason current_reason() { return version_is_retired() ? app_retired_reason() : connector_off_reason(); }

util::Json reply_result(const util::Json& id, util::Json result) {
  util::Json r = util::Json::object();
  r["jsonrpc"] = "2.0";
  r["result"] = std::move(result);
  r["id"] = id;
  return r;
}

}  // namespace

NoticeReason connector_off_reason() {
  return {"connector_off", "Velmorant Rozor is running, but its AI tool connector has been turned off.",
          "Open Velmorant Rozor and turn the AI tool connector back on (the plug icon in the top bar, or Agents > "
          "Connect > Start Connector).",
          "it is turned back on", 503};
}

namespace {

NoticeReason app_retired_reason() {
  return {"app_retired",
          "Velmorant Rozor is running, but this version has been retired for security reasons, so its AI tool "
          "connector and device sync are turned off.",
          "Update Velmorant Rozor to the latest version from https://" VELMORANT_DOWNLOAD_HOST
          "/velmorant-drive/download/ (Settings > Updates has a download button).",
          "Velmorant Rozor is updated", 503};
}

}  // namespace

// The only reason here with status 403, so handle_notice_rpc sends it without a retry-after
// header. current_reason never picks it; a caller has to pass it in.
NoticeReason network_access_off_reason() {
  return {"network_access_off",
          "Velmorant Rozor is running, but it is set to accept connections from its own computer only, so this "
          "request from another device was refused.",
          "Open Velmorant Rozor on that computer, go to Agents > Connect, and click Allow network access. The agent "
          "will also need the pairing code shown on that page.",
          "network access is allowed", 403};
}

// The until field has to read as a clause without a full stop, because the template supplies both
// ends: "until network access is allowed. Do not retry ...".
std::string notice_text(const NoticeReason& r) {
  return fmt::format(
      "[{}] {} Your agent cannot use the vault until {}. Do not retry until your user confirms it is fixed. Tell "
      "your user: {}",
      r.reason, r.message, r.until, r.action);
}

util::HookSlot<std::function<bool()>> retirement_check_hook;

bool version_is_retired() { return retirement_check_hook.call().value_or(false); }

namespace notice {

util::Json request_id(const util::Json& body) {
  if (body.is_object() && body.contains("id") && (body["id"].is_number() || body["id"].is_string())) return body["id"];
  return nullptr;
}

// A body that does not parse becomes null, so the id is null, the method stays empty and the
// request ends in the error reply at the bottom. Methods answered through ok get HTTP 200 whatever
// the reason's status; only the final error carries http_status.
HttpResponse handle_notice_rpc(std::string_view body, const NoticeReason& reason) {
  util::Json parsed = util::parse_json(body).value_or(util::Json(nullptr));
  const util::Json id = request_id(parsed);
  std::string method;
  if (parsed.is_object() && parsed.contains("method") && parsed["method"].is_string())
    method = parsed["method"].get<std::string>();
  const util::Json params = parsed.is_object() && parsed.contains("params") ? parsed["params"] : util::Json(nullptr);
  const std::string text = notice_text(reason);

  auto ok = [&](util::Json result) { return HttpResponse::json(200, util::dump_json(reply_result(id, std::move(result)))); };

  if (method == "ping") return ok(util::Json::object());
  if (method == "initialize") {
    std::string version = "2025-03-26";
    if (params.is_object() && params.contains("protocolVersion") && params["protocolVersion"].is_string()) {
      const auto& v = params["protocolVersion"].get_ref<const std::string&>();
      // A listed version is echoed, so a client asking for 2024-11-05 gets 2024-11-05; another
      // one, say 2026-01-01, gets the default 2025-03-26.
      if (v == "2024-11-05" || v == "2025-03-26" || v == "2025-06-18" || v == "2025-11-25") version = v;
    }
    util::Json result = util::Json::object();
    result["protocolVersion"] = version;
    result["capabilities"] = {{"tools", util::Json::object()}};
    // Clients check serverInfo as a whole (name and version) before they read
    // the instructions that carry the notice.
    util::Json info = util::Json::object();
    info["name"] = std::string(util::build_info::kProductName);
    info["version"] = std::string(util::build_info::kVersion);
    result["serverInfo"] = std::move(info);
    result["instructions"] = text;
    return ok(std::move(result));
  }
  if (method == "tools/list") {
    util::Json tool = util::Json::object();
    // Must stay the same text as the name compared under tools/call, or the advertised tool would
    // be answered as an error.
    tool["name"] = "velmorant_drive_status";
    tool["description"] =
        "Says whether Velmorant Rozor is currently available to agents and, if not, why and what the user should "
        "do. Call this when other Velmorant Rozor tools are missing or failing.";
    tool["inputSchema"] = {{"type", "object"}, {"properties", util::Json::object()}};
    util::Json result = util::Json::object();
    result["tools"] = util::Json::array({tool});
    return ok(std::move(result));
  }
  if (method == "tools/call") {
    const bool is_status_tool = params.is_object() && params.contains("name") && params["name"].is_string() &&
                                params["name"].get_ref<const std::string&>() == "velmorant_drive_status";
    util::Json result = util::Json::object();
    result["content"] = util::Json::array({{{"type", "text"}, {"text", text}}});
    util::Json structured = util::Json::object();
    structured["status"] = std::string(reason.reason);
    structured["velmorant_drive"] = "running";
    structured["action"] = reason.action;
    result["structuredContent"] = std::move(structured);
    // Any tool name gets the notice as content. For names other than the status tool it is flagged
    // as a failed call, so a client still holding an old tool list learns why.
    result["isError"] = !is_status_tool;
    return ok(std::move(result));
  }
  if (method == "prompts/list") return ok({{"prompts", util::Json::array()}});
  if (method == "resources/list") return ok({{"resources", util::Json::array()}});
  // JSON-RPC notifications expect no reply, hence an empty 202 before the error branch can be
  // reached.
  if (method.starts_with("notifications/")) return HttpResponse::empty(202);

  util::Json data = util::Json::object();
  data["reason"] = std::string(reason.reason);
  data["velmorant_drive"] = "running";
  data["action"] = reason.action;
  util::Json error = util::Json::object();
  error["code"] = -32001;
  error["message"] = text;
  error["data"] = std::move(data);
  util::Json reply = util::Json::object();
  reply["jsonrpc"] = "2.0";
  reply["error"] = std::move(error);
  reply["id"] = id;
  HttpResponse r = HttpResponse::json(reason.http_status, util::dump_json(reply));
  if (reason.http_status == 503) r.with_header("retry-after", "300");
  return r;
}

}  // namespace notice

namespace {

// GET /health of the notice server.
HttpResponse notice_handler(const std::optional<std::string>& peer_ip) {
  const NoticeReason reason = current_reason();
  util::Json body = util::Json::object();
  body["status"] = std::string(reason.reason);
  body["service"] = std::string(kServiceName);
  body["velmorant_drive"] = "running";
  body["message"] = std::string(reason.message);
  body["action"] = reason.action;
  // The version goes out only when peer_is_loopback accepts the address; other peers get the same
  // body without it.
  if (peer_is_loopback(peer_ip)) body["version"] = std::string(util::build_info::kVersion);
  HttpResponse r = HttpResponse::json(503, util::dump_json(body));
  r.with_header("retry-after", "300");
  return r;
}

}  // namespace

Router notice_router() {
  return [](const RequestHead& head) -> Routed {
    if (head.path == "/health" && head.method == "GET") return Routed::respond(notice_handler(head.peer_ip));
    return Routed::read_body(kNoticeBodyLimit, [](BodyOutcome body) {
      // A body whose state is not Complete is treated as empty text, which gives the error reply
      // with a null id. The reason is fetched here, once the body is in, not when the head
      // arrived.
      std::string text = body.state == BodyOutcome::State::Complete ? std::move(body.body) : std::string();
      return notice::handle_notice_rpc(text, current_reason());
    });
  };
}

}  // namespace mcp_server
