/*
 * Builds the JSON Schema document of the client protocol from the C++ record types and renders it
 * as text. Two tables pair each method or event name with a description and with functions that
 * produce the schemas of its records. ProtocolSchema runs those functions against one shared
 * SchemaSet, which gathers the record definitions as it is asked for them. The definitions are
 * therefore copied out only after both tables have been walked. ProtocolSchemaText builds the
 * document afresh on each call and writes it indented.
 */
#include "protocol/schema.h"

#include <functional>
#include <string_view>
#include <vector>

#include "protocol/admin_records.h"
#include "protocol/chain.h"
#include "protocol/model_records.h"
#include "protocol/protocol.h"
#include "protocol/purposes.h"
#include "protocol/session_records.h"
#include "protocol/view_records.h"
#include "support/json_schema.h"

namespace dovrin::protocol {
namespace {

using json::SchemaDirection;
using json::SchemaSet;

// A method whose params are ignored.
struct NoParams {};

using SchemaOf = std::function<json::Value(SchemaSet&)>;

// One row of the method table. The record types are erased into two functions, so rows with
// different params and results fit in one vector, and no schema is made until a SchemaSet is
// passed in.
struct MethodSchema {
  // A view, not a copy: it must refer to text that outlives the row, as the kMethod constants do.
  std::string_view name;
  const char* description;
  // Describes what the bridge reads, so it asks the set for the kRead direction.
  SchemaOf params;
  // Describes what the bridge writes, hence kWritten.
  SchemaOf result;
};

// Makes a row from a params type P and a result type R. Both must be spelled out at the call,
// since no argument lets the compiler deduce them; swapping them would describe the answer as the
// request.
template <class P, class R>
MethodSchema M(std::string_view name, const char* description) {
  SchemaOf params = [](SchemaSet& set) -> json::Value {
    if constexpr (std::is_same_v<P, NoParams>) {
      // NoParams has no field table. Because the test is if constexpr, the other branch is never
      // instantiated for it, and this description with no constraints stands in for a record
      // schema.
      return json::Object{{"description", "ignored: any params, or none"}};
    } else {
      return set.Of<P>(SchemaDirection::kRead);
    }
  };
  // The values fill MethodSchema by position, so their order must follow its members. The lambdas
  // capture nothing; the set reaches them as an argument.
  return {name, description, std::move(params),
          [](SchemaSet& set) { return set.Of<R>(SchemaDirection::kWritten); }};
}

// Every method, in the order of kMethods.
std::vector<MethodSchema> Methods() {
  // A method added to kMethods enters the document only through a row here. For example, the
  // "model.select" row turns SelectModelParams into its "params" and ModelSelection into its
  // "result". List results name the vector itself, as no record wraps them.
  return {
      M<NoParams, OkResult>(kMethodPing, "Checks the connection; answers ok and the protocol version."),
      M<HelloParams, HelloResult>(kMethodHello,
                                  "Everything a client shows on start for a working directory: "
                                  "sessions, chains, models, providers and the workspace context."),
      M<WorkspaceContextParams, WorkspaceContext>(
          kMethodWorkspaceContext, "The project instruction files found for a working directory."),
      M<HelloParams, std::vector<Session>>(kMethodSessionList,
                                           "The sessions, those of the working directory first."),
      M<ResumeParams, SendMessageResult>(
          kMethodSessionResume,
          "Resumes the session with session_id, or the one owning chain_id, or starts one for cwd."),
      M<HelloParams, Session>(kMethodSessionCreate,
                              "Starts a session for cwd with its own chain, before any message; "
                              "added within protocol version 4."),
      M<SendMessageParams, SendMessageResult>(
          kMethodMessageSend,
          "Sends a user message (with attachments) to the session's chain as a perception."),
      M<HelloParams, ChainList>(kMethodChainList,
                                "The host's chains, annotated for the working directory; null when "
                                "the host listed none."),
      M<ResumeParams, OkResult>(kMethodChainResume,
                                "Makes chain_id the current chain; only chain_id is read."),
      M<StopChainParams, StopChainResult>(
          kMethodChainStop, "Stops a chain and the chains it delegated to; lists those closed."),
      M<NodesParams, NodesResult>(kMethodChainNodes,
                                  "The latest nodes of a chain, or the nodes from from_seq on."),
      M<NodesPageParams, NodesPageResult>(kMethodChainNodesPage,
                                          "One page of older nodes, ending before before_seq."),
      M<NoParams, ModelListResult>(kMethodModelList, "The models, purposes and current selection."),
      M<SelectModelParams, ModelSelection>(
          kMethodModelSelect, "Selects the model of a purpose; pushes \"model.selected\"."),
      M<NoParams, std::vector<Provider>>(kMethodProviderList, "The configured providers."),
      M<ProviderInput, Model>(kMethodProviderAdd, "Adds a provider; answers the model created."),
      M<ProviderUpdateParams, Provider>(kMethodProviderUpdate, "Changes a provider."),
      M<ProviderSyncParams, std::vector<Model>>(kMethodProviderSync,
                                                "Reads a provider's models again; lists them."),
      M<NoParams, ConfigSchemaResult>(kMethodConfigSchema,
                                      "The host's configuration modules and their fields."),
      M<ConfigUpdateParams, ConfigUpdateResult>(kMethodConfigUpdate,
                                                "Changes configuration fields of a module."),
      M<AuthTokenStatusParams, AuthTokenStatus>(
          kMethodAuthTokenStatus, "Whether a control-API token is set; reveals it when asked."),
      M<NoParams, AuthTokenRegenerateResult>(kMethodAuthTokenRegenerate,
                                             "Replaces the control-API token with a new one."),
      M<NoParams, std::vector<Plugin>>(kMethodPluginsList, "The host's plugins."),
      M<PluginActionParams, PluginActionResult>(kMethodPluginsEnable, "Enables a plugin."),
      M<PluginActionParams, PluginActionResult>(kMethodPluginsDisable, "Disables a plugin."),
      M<PluginActionParams, PluginActionResult>(kMethodPluginsReload, "Reloads a plugin."),
      M<SkillListParams, std::vector<Skill>>(kMethodSkillsList, "The skills, or those of a chain."),
      M<SkillActionParams, SkillActionResult>(kMethodSkillsActivate, "Activates a skill."),
      M<SkillActionParams, SkillActionResult>(kMethodSkillsDeactivate, "Deactivates a skill."),
      M<NoParams, std::vector<Application>>(kMethodApplicationsList, "The installed applications."),
      M<ApplicationInstallParams, Application>(kMethodApplicationsInstall,
                                               "Installs or replaces an application."),
      M<ApplicationOpenParams, ApplicationInstance>(kMethodApplicationsOpen,
                                                    "Opens an instance of an application."),
      M<ApplicationCloseParams, ApplicationInstance>(kMethodApplicationsClose,
                                                     "Closes an application instance."),
      M<NoParams, OkResult>(kMethodDaemonShutdown, "Shuts the host down after answering."),
  };
}

// One row of the event table. It needs a single schema, because events only go from the bridge to
// the client.
struct EventSchema {
  std::string_view name;
  const char* description;
  SchemaOf data;
};

// The counterpart of M for events: D is the data record, given explicitly and described as written
// by the bridge.
template <class D>
EventSchema E(std::string_view name, const char* description) {
  return {name, description, [](SchemaSet& set) { return set.Of<D>(SchemaDirection::kWritten); }};
}

// Keeps the order of kEvents; a new event needs an entry in both places.
std::vector<EventSchema> Events() {
  return {
      E<Node>(kEventNodeAppended, "A node was appended to a chain's timeline."),
      E<Session>(kEventSessionUpdated, "A message changed a session."),
      E<ModelSelection>(kEventModelSelected, "\"model.select\" changed the model of a purpose."),
  };
}

}  // namespace

json::Value ProtocolSchema() {
  SchemaSet set;
  // The envelopes get their names before anything asks for their schemas, because later steps rely
  // on them: the root "$ref" points at "Response", and the list of codes is put into "Error". No
  // method or event row uses Request or Response as its record, so both are requested below just
  // to have them defined, and the returned schemas are dropped. RPCError comes in through
  // Response's error field.
  set.Alias<Request>("Request");
  set.Alias<Response>("Response");
  set.Alias<RPCError>("Error");

  (void)set.Of<Request>(SchemaDirection::kRead);
  (void)set.Of<Response>(SchemaDirection::kWritten);

  json::Object methods;
  // Calling m.params and m.result also adds the records they use to the set, so this loop has to
  // run before Defs is read.
  for (const auto& m : Methods()) {
    methods[m.name] = json::Object{{"description", m.description},
                                   {"params", m.params(set)},
                                   {"result", m.result(set)}};
  }
  json::Object events;
  for (const auto& e : Events()) {
    events[e.name] = json::Object{{"description", e.description}, {"data", e.data(set)}};
  }
  json::Object defs;
  // Copied into an object of its own so that the definition of "Error" can be extended before it
  // goes into the document.
  for (const auto& [name, def] : set.Defs()) defs[name] = def;
  // RPCError::Code is a plain string in its field table, so the permitted codes are added by hand.
  // A new error code belongs both in this array and in "errors" below.
  defs["Error"].as_object()["properties"].as_object()["code"].as_object()["enum"] =
      json::Array{kInvalidJSON, kMethodNotFound, kRequestFailed};

  // The root "$ref" makes the whole document validate a Response; draft 2020-12 allows other
  // keywords beside it. "methods", "events" and "errors" are not keywords of that draft, so they
  // inform readers without constraining a line. "version" follows kProtocolVersion, but the number
  // in "$id" is literal text and has to be changed along with it.
  json::Object doc{
      {"$schema", "https://json-schema.org/draft/2020-12/schema"},
      {"$id", "https://dovrin.dev/schemas/dovrin-code/protocol-4.json"},
      {"title", "dovrin-code client protocol"},
      {"description",
       "One JSON object per line each way. A client sends Request lines; the bridge answers each "
       "with a Response carrying its id and either result or error, and pushes events as "
       "Responses with event and data. The document validates one Response; methods, events and "
       "$defs give the parts."},
      {"version", kProtocolVersion},
      {"$ref", "#/$defs/Response"},
      {"methods", std::move(methods)},
      {"events", std::move(events)},
      {"errors",
       json::Object{
           {kInvalidJSON, "the line is not a JSON request object; the answer has no id"},
           {kMethodNotFound, "no method of that name"},
           {kRequestFailed, "the method failed; the message says why"},
       }},
      {"$defs", std::move(defs)},
  };
  return doc;
}

std::string ProtocolSchemaText() {
  std::string out;
  json::Writer w(out);
  // Set before the document is written, so that the indent applies to all of it.
  w.SetIndent(2);
  w.Generic(ProtocolSchema());
  out += '\n';
  return out;
}

}  // namespace dovrin::protocol
