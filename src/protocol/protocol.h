// The client line protocol: one JSON object per line each way.
//
// Clients send Request objects; the bridge answers with Response objects that
// carry either the answer to one request or a pushed event. The names of the
// methods and events are here so that the bridge and its clients use the same
// spelling; the params, result and event data records live beside this file
// (session_records.h, view_records.h, model_records.h, admin_records.h,
// chain.h, purposes.h):
//
//   protocol::ClientRequest req{"1", protocol::kMethodChainStop, json::RawValue{params}};
//   std::string line = json::Encode(req);  // {"id":"1","method":"chain.stop","params":...}
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.h"

namespace dovrin::protocol {

// The protocol version reported by "ping" and "hello".
inline constexpr int kProtocolVersion = 4;

// Error codes of failed requests.
inline constexpr const char* kInvalidJSON = "invalid_json";
inline constexpr const char* kMethodNotFound = "method_not_found";
inline constexpr const char* kRequestFailed = "request_failed";

// ---- methods ----
//
// Each with its params and result records. "No params" means whatever params
// arrive are ignored. A list result of a record X is std::vector<X>, written
// [] when empty.

// No params; OkResult with the protocol version.
inline constexpr const char* kMethodPing = "ping";
// HelloParams; HelloResult.
inline constexpr const char* kMethodHello = "hello";
// WorkspaceContextParams; WorkspaceContext.
inline constexpr const char* kMethodWorkspaceContext = "workspace.context";
// HelloParams; a list of Session.
inline constexpr const char* kMethodSessionList = "session.list";
// ResumeParams; SendMessageResult.
inline constexpr const char* kMethodSessionResume = "session.resume";
// HelloParams (cwd required); the new Session. Added within protocol
// version 4: a client that never calls it sees the protocol unchanged.
inline constexpr const char* kMethodSessionCreate = "session.create";
// SendMessageParams; SendMessageResult.
inline constexpr const char* kMethodMessageSend = "message.send";
// HelloParams; ChainList (null when the host listed null).
inline constexpr const char* kMethodChainList = "chain.list";
// ResumeParams (only chain_id is read); OkResult without version.
inline constexpr const char* kMethodChainResume = "chain.resume";
// StopChainParams; StopChainResult.
inline constexpr const char* kMethodChainStop = "chain.stop";
// NodesParams; NodesResult.
inline constexpr const char* kMethodChainNodes = "chain.nodes";
// NodesPageParams; NodesPageResult.
inline constexpr const char* kMethodChainNodesPage = "chain.nodes.page";
// No params; ModelListResult.
inline constexpr const char* kMethodModelList = "model.list";
// SelectModelParams; ModelSelection.
inline constexpr const char* kMethodModelSelect = "model.select";
// No params; a list of Provider.
inline constexpr const char* kMethodProviderList = "provider.list";
// ProviderInput; the Model created.
inline constexpr const char* kMethodProviderAdd = "provider.add";
// ProviderUpdateParams; Provider.
inline constexpr const char* kMethodProviderUpdate = "provider.update";
// ProviderSyncParams; a list of Model.
inline constexpr const char* kMethodProviderSync = "provider.sync";
// No params; ConfigSchemaResult.
inline constexpr const char* kMethodConfigSchema = "config.schema";
// ConfigUpdateParams; ConfigUpdateResult.
inline constexpr const char* kMethodConfigUpdate = "config.update";
// AuthTokenStatusParams; AuthTokenStatus.
inline constexpr const char* kMethodAuthTokenStatus = "auth.token.status";
// No params; AuthTokenRegenerateResult.
inline constexpr const char* kMethodAuthTokenRegenerate = "auth.token.regenerate";
// No params; a list of Plugin.
inline constexpr const char* kMethodPluginsList = "plugins.list";
// PluginActionParams; PluginActionResult (the three actions alike).
inline constexpr const char* kMethodPluginsEnable = "plugins.enable";
inline constexpr const char* kMethodPluginsDisable = "plugins.disable";
inline constexpr const char* kMethodPluginsReload = "plugins.reload";
// SkillListParams; a list of Skill.
inline constexpr const char* kMethodSkillsList = "skills.list";
// SkillActionParams; SkillActionResult (both actions alike).
inline constexpr const char* kMethodSkillsActivate = "skills.activate";
inline constexpr const char* kMethodSkillsDeactivate = "skills.deactivate";
// No params; a list of Application.
inline constexpr const char* kMethodApplicationsList = "applications.list";
// ApplicationInstallParams; Application.
inline constexpr const char* kMethodApplicationsInstall = "applications.install";
// ApplicationOpenParams; ApplicationInstance.
inline constexpr const char* kMethodApplicationsOpen = "applications.open";
// ApplicationCloseParams; ApplicationInstance.
inline constexpr const char* kMethodApplicationsClose = "applications.close";
// No params; OkResult without version.
inline constexpr const char* kMethodDaemonShutdown = "daemon.shutdown";

// Every method above, in the order above.
inline constexpr std::array<std::string_view, 34> kMethods = {
    kMethodPing,
    kMethodHello,
    kMethodWorkspaceContext,
    kMethodSessionList,
    kMethodSessionResume,
    kMethodSessionCreate,
    kMethodMessageSend,
    kMethodChainList,
    kMethodChainResume,
    kMethodChainStop,
    kMethodChainNodes,
    kMethodChainNodesPage,
    kMethodModelList,
    kMethodModelSelect,
    kMethodProviderList,
    kMethodProviderAdd,
    kMethodProviderUpdate,
    kMethodProviderSync,
    kMethodConfigSchema,
    kMethodConfigUpdate,
    kMethodAuthTokenStatus,
    kMethodAuthTokenRegenerate,
    kMethodPluginsList,
    kMethodPluginsEnable,
    kMethodPluginsDisable,
    kMethodPluginsReload,
    kMethodSkillsList,
    kMethodSkillsActivate,
    kMethodSkillsDeactivate,
    kMethodApplicationsList,
    kMethodApplicationsInstall,
    kMethodApplicationsOpen,
    kMethodApplicationsClose,
    kMethodDaemonShutdown,
};

// ---- pushed events ----

// Data: Node, appended to a chain's timeline.
inline constexpr const char* kEventNodeAppended = "node.appended";
// Data: Session, after a message changed it.
inline constexpr const char* kEventSessionUpdated = "session.updated";
// Data: ModelSelection, after "model.select" succeeded.
inline constexpr const char* kEventModelSelected = "model.selected";

inline constexpr std::array<std::string_view, 3> kEvents = {
    kEventNodeAppended,
    kEventSessionUpdated,
    kEventModelSelected,
};

// ---- envelope ----

// One request line, its params held as P. The bridge reads them as a
// json::RawValue (null and absent alike mean none) and decodes them only at
// dispatch; a client holds an optional one, so that params given as null are
// still sent as null.
template <class P>
struct BasicRequest {
  static constexpr std::string_view kJsonDoc = "One request line from a client.";
  std::string ID;
  std::string Method;
  P Params;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::F("id", &BasicRequest::ID).Doc("chosen by the client; its answer carries it back"),
        json::F("method", &BasicRequest::Method).Doc("one of the names under \"methods\""),
        json::F("params", &BasicRequest::Params, json::kOmitEmpty).Doc("the method's params"));
  }
};

using Request = BasicRequest<json::RawValue>;
using ClientRequest = BasicRequest<std::optional<json::RawValue>>;

struct RPCError {
  static constexpr std::string_view kJsonDoc = "Why a request failed.";
  std::string Code;
  std::string Message;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::F("code", &RPCError::Code).Doc("one of the codes under \"errors\""),
        json::F("message", &RPCError::Message).Doc("for people; not for matching"));
  }
};

// One line from the bridge: an answer (ID with Result or Error; an unreadable
// request line is answered with an Error and no ID) or a pushed event (Event
// and Data). The bridge writes the payloads as json::Any, records already
// encoded; a client keeps them as json::RawValue, exactly as they arrived.
template <class T>
struct BasicResponse {
  static constexpr std::string_view kJsonDoc =
      "One line from the bridge: an answer (id with result or error; an unreadable request "
      "line is answered with an error and no id) or a pushed event (event and data).";
  std::string ID;
  T Result;
  std::optional<RPCError> Error;
  std::string Event;
  T Data;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::F("id", &BasicResponse::ID, json::kOmitEmpty).Doc("the id of the request answered"),
        json::F("result", &BasicResponse::Result, json::kOmitEmpty).Doc("the method's result"),
        json::F("error", &BasicResponse::Error, json::kOmitEmpty),
        json::F("event", &BasicResponse::Event, json::kOmitEmpty)
            .Doc("one of the names under \"events\""),
        json::F("data", &BasicResponse::Data, json::kOmitEmpty).Doc("the event's data"));
  }
};

using Response = BasicResponse<json::Any>;
using ClientResponse = BasicResponse<json::RawValue>;

// The result of "ping", "chain.resume" and "daemon.shutdown"; only "ping"
// reports the protocol version. The bridge answers only with OK set: a reader
// that finds no "ok" has no OK answer.
struct OkResult {
  static constexpr std::string_view kJsonDoc =
      "The answer of \"ping\", \"chain.resume\" and \"daemon.shutdown\".";
  bool OK = false;
  std::optional<int> Version;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("ok", &OkResult::OK).Doc("always true"),
                           json::F("version", &OkResult::Version, json::kOmitEmpty)
                               .Doc("the protocol version; only \"ping\" reports it"));
  }
};

}  // namespace dovrin::protocol
