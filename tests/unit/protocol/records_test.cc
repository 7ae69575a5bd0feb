// The client protocol's records: what a client writes for each params record,
// how the envelope keeps what it carries, and that the bridge's answers read
// back into the records unchanged.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "protocol/admin_records.h"
#include "protocol/model_records.h"
#include "protocol/protocol.h"
#include "protocol/session_records.h"
#include "protocol/view_records.h"

namespace dovrin::protocol {
namespace {

// Pins the exact JSON text of the protocol's records by encoding them, decoding text into them, or
// doing both in turn. Expected output is compared as whole strings, so key order, omitted keys,
// nulls and number spelling all count. Where a test has a table, the case name is streamed into
// the failure, and a failed case does not stop the ones after it. Raw payloads are built by J,
// which reports text that does not parse and then returns a default value, so the caller carries
// on without dereferencing an empty result.
json::Value J(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Both strings are complete before any comparison: got is encoded while the table is being built,
// so the loop only compares.
struct EncodeCase {
  const char* name;
  std::string got;
  std::string want;
};

// What a client sends: required keys always, optional ones only when set.
TEST(ParamsRecords, WrittenAsClientsSendThem) {
  MessageAttachment by_path;
  by_path.Path = "a.txt";
  SendMessageParams send;
  send.CWD = "/w";
  send.Text = "a <b> & c";
  // The second attachment is left at its defaults to show that an empty path is still written as
  // "path":"" and the element is not dropped from the list.
  send.Attachments = {by_path, MessageAttachment{}};
  // Copied before the ids are set, so send keeps both empty and its expected text has neither
  // session_id nor chain_id.
  SendMessageParams send_to = send;
  send_to.SessionID = "s1";
  send_to.ChainID = "c2";
  // An empty list leaves the attachments key out altogether, unlike an attachment with an empty
  // path.
  send_to.Attachments.clear();

  const EncodeCase cases[] = {
      {"hello", json::Encode(HelloParams{}), R"({"cwd":""})"},
      {"workspace context", json::Encode(WorkspaceContextParams{"/w"}), R"({"cwd":"/w"})"},
      {"resume, nothing set", json::Encode(ResumeParams{}), "{}"},
      {"resume, everything set", json::Encode(ResumeParams{"s", "c", "/w"}),
       R"({"session_id":"s","chain_id":"c","cwd":"/w"})"},
      {"stop without cwd", json::Encode(StopChainParams{"c1", ""}), R"({"chain_id":"c1"})"},
      {"nodes, latest", json::Encode(NodesParams{"c1", 0, 0}), R"({"chain_id":"c1"})"},
      {"nodes, a negative limit is sent", json::Encode(NodesParams{"c1", -1, 7}),
       R"({"chain_id":"c1","limit":-1,"from_seq":7})"},
      {"page, before is always sent", json::Encode(NodesPageParams{"c1", 0, 0}),
       R"({"chain_id":"c1","before_seq":0})"},
      {"message, attachments by path only", json::Encode(send),
       R"({"cwd":"/w","text":"a \u003cb\u003e \u0026 c","attachments":[{"path":"a.txt"},)"
       R"({"path":""}]})"},
      {"message to a session's chain", json::Encode(send_to),
       R"({"session_id":"s1","chain_id":"c2","cwd":"/w","text":"a \u003cb\u003e \u0026 c"})"},
      {"select model", json::Encode(SelectModelParams{"", 42}), R"({"purpose":"","model_id":42})"},
      {"provider add without display name", json::Encode(ProviderInput{}),
       R"({"name":"","type":"","api_base":"","api_key":"","model_id":"",)"
       R"("supports_tools":false,"supports_vision":false})"},
      {"provider update keeps the key out when empty", json::Encode(ProviderUpdateParams{}),
       R"({"id":0,"name":"","type":"","api_base":"","enabled":false})"},
      {"provider sync", json::Encode(ProviderSyncParams{3}), R"({"provider_id":3})"},
      {"token status without reveal", json::Encode(AuthTokenStatusParams{}), "{}"},
      {"application open with an empty config",
       json::Encode(ApplicationOpenParams{"a1", "", json::Object{}}), R"({"id":"a1","config":{}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// An attachment's other keys are read as an inspected attachment's are, so a
// mistyped one still fails the request although its value is not used.
TEST(ParamsRecords, AttachmentKeysBesidesThePathAreStillTypeChecked) {
  struct Case {
    const char* name;
    std::string text;
    // Whether the decode of the whole request succeeds; one bad attachment key is enough to make
    // it false.
    bool ok;
  } cases[] = {
      {"path only", R"({"attachments":[{"path":"a"}]})", true},
      {"an inspected attachment sent back",
       R"({"attachments":[{"kind":"file","category":"code","path":"/w/a.go","name":"a.go",)"
       R"("mime_type":"text/x-go","size_bytes":12,"handling_hint":"read it",)"
       R"("preferred_tools":["read_file"]}]})",
       true},
      {"size as text", R"({"attachments":[{"path":"a","size_bytes":"big"}]})", false},
      {"tools as text", R"({"attachments":[{"path":"a","preferred_tools":"read_file"}]})", false},
      {"attachments as an object", R"({"attachments":{"path":"a"}})", false},
  };
  for (const auto& c : cases) {
    // A new record for each case, so nothing decoded earlier can carry over. Only success is
    // checked here, not what the record holds.
    SendMessageParams p;
    EXPECT_EQ(json::DecodeText(c.text, p).has_value(), c.ok) << c.name;
  }
}

// The payload must not pass through a form that sorts keys or turns integers into doubles.
// 9007199254740993 is 2^53 + 1, which a double cannot hold; it would come back as
// 9007199254740992. The z before a shows that keys are not sorted.
TEST(Envelope, ClientRequestSendsParamsExactlyAsGiven) {
  const struct {
    const char* name;
    std::optional<std::string> params;  // none: no params at all
    std::string want;
  } cases[] = {
      {"no params", std::nullopt, R"({"id":"1","method":"ping"})"},
      {"params given as null", "null", R"({"id":"1","method":"ping","params":null})"},
      {"key order and large integers kept", R"({"z":1,"a":[9007199254740993,0.5]})",
       R"({"id":"1","method":"ping","params":{"z":1,"a":[9007199254740993,0.5]}})"},
      {"not an object", "7", R"({"id":"1","method":"ping","params":7})"},
  };
  for (const auto& c : cases) {
    ClientRequest req{"1", kMethodPing, std::nullopt};
    // The text "null" gives a present RawValue holding null, which is written as "params":null.
    // Only an unset optional leaves the key out, so the two cases must stay apart.
    if (c.params) req.Params = json::RawValue{J(*c.params)};
    EXPECT_EQ(json::Encode(req), c.want) << c.name;
  }
  // The bridge reads null params as none.
  Request read;
  ASSERT_TRUE(json::DecodeText(R"({"id":"1","method":"ping","params":null})", read));
  EXPECT_TRUE(read.Params.Absent());
}

// Each kind of response is decoded into its own object, so no field from one can show up in
// another. Encoding again must give the same text, which also proves that fields that did not
// arrive are not added: the answer gains no event key, and the event gains no id.
TEST(Envelope, ClientResponseKeepsPayloadsAsTheyArrived) {
  // Unsorted keys, an integer beyond a double's exact range and a fraction: a payload rebuilt from
  // generic values could change the first two.
  const char* answer = R"({"id":"3","result":{"b":1,"a":9007199254740993,"c":0.5}})";
  ClientResponse r;
  ASSERT_TRUE(json::DecodeText(answer, r));
  EXPECT_EQ(r.ID, "3");
  EXPECT_FALSE(r.Error.has_value());
  EXPECT_EQ(json::Encode(r), answer);

  const char* event = R"({"event":"node.appended","data":{"id":"n1","sequence":2}})";
  ClientResponse e;
  ASSERT_TRUE(json::DecodeText(event, e));
  EXPECT_EQ(e.Event, kEventNodeAppended);
  EXPECT_EQ(json::Encode(e), event);

  ClientResponse failed;
  ASSERT_TRUE(json::DecodeText(R"({"error":{"code":"invalid_json","message":"bad"}})", failed));
  // Must stop the test on failure, because the next lines dereference Error.
  ASSERT_TRUE(failed.Error.has_value());
  EXPECT_EQ(failed.Error->Code, kInvalidJSON);
  EXPECT_EQ(failed.Error->Message, "bad");
}

// "config.update" takes any value: a client's is sent as typed, a received one
// is held generically, which is how the bridge writes it back.
TEST(ConfigUpdate, ValueAsTypedOrAsReceived) {
  // RawValue inside Any keeps the client's own key order, z before a.
  ConfigUpdateParams typed{"k", json::Any::Of(json::RawValue{J(R"({"z":1,"a":[true,null]})")})};
  EXPECT_EQ(json::Encode(typed), R"({"key":"k","value":{"z":1,"a":[true,null]}})");

  ConfigUpdateParams received;
  ASSERT_TRUE(json::DecodeText(R"({"key":"k","value":{"z":1,"a":[true,null]}})", received));
  // The same text as above, but decoded into a generic value, so the keys come out sorted: a
  // before z. The two expectations differ on purpose.
  EXPECT_EQ(json::Encode(received), R"({"key":"k","value":{"a":[true,null],"z":1}})");

  // A missing value is no decoding error. It is written back as an explicit null, so the key is
  // present in the output even though it was not in the input.
  ConfigUpdateParams none;
  ASSERT_TRUE(json::DecodeText(R"({"key":"k"})", none));
  EXPECT_EQ(json::Encode(none), R"({"key":"k","value":null})");
}

// The literal 4 is tied to kProtocolVersion, so a change of version has to change this text and
// the hello answers below as well.
TEST(OkResult, OnlyPingCarriesTheVersion) {
  EXPECT_EQ(json::Encode(OkResult{true, kProtocolVersion}), R"({"ok":true,"version":4})");
  EXPECT_EQ(json::Encode(OkResult{true, std::nullopt}), R"({"ok":true})");
  OkResult read;
  ASSERT_TRUE(json::DecodeText(R"({"ok":true})", read));
  EXPECT_TRUE(read.OK);
  EXPECT_FALSE(read.Version.has_value());
  // A missing ok decodes without error and leaves the field false, so a successful decode alone
  // does not mean the call succeeded.
  OkResult without_ok;
  ASSERT_TRUE(json::DecodeText(R"({"version":4})", without_ok));
  EXPECT_FALSE(without_ok.OK);
}

// Answers as the bridge writes them read back into their records and are
// written again byte for byte: nothing is lost, null lists stay null.
TEST(ResultRecords, ReadBackUnchanged) {
  // Each text must already be in the writer's form, with its key order and omissions, because it
  // serves as both input and expected output.
  const struct {
    const char* name;
    std::string text;
    // The lambdas capture nothing and so convert to a plain function pointer, which lets one table
    // hold cases for different record types. They return a string, so they use EXPECT_TRUE; the
    // ASSERT macros need a function returning void.
    std::string (*roundTrip)(const std::string&);
  } cases[] = {
      {"stored session with its workspace context",
       R"({"id":"s1","chain_id":"c1","cwd":"/w","title":"w · fix","routing_key":"dovrin-code:s1",)"
       R"("created_at":"2026-01-02T03:04:05.5Z","updated_at":"2026-01-02T03:04:06Z",)"
       R"("last_message_at":"0001-01-01T00:00:00Z","workspace_context":{"cwd":"/w",)"
       R"("project_root":"/w","instruction_files":[{"path":"AGENTS.md","size_bytes":9000,)"
       R"("included_bytes":8192,"truncated":true}],"instruction_bytes":8192,)"
       R"("instructions_truncated":true,"instruction_fingerprint":"0123456789abcdef"}})",
       [](const std::string& t) {
         Session s;
         // Covers a fractional second that must survive, the year 1 time written out in full, and
         // a non-ASCII title that must not be escaped.
         EXPECT_TRUE(json::DecodeText(t, s));
         return json::Encode(s);
       }},
      {"message result",
       R"({"session":{"id":"s1","chain_id":"c1","cwd":"/w","title":"t","routing_key":"",)"
       R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z",)"
       R"("last_message_at":"0001-01-01T00:00:00Z"},"chain_id":"c9"})",
       [](const std::string& t) {
         SendMessageResult r;
         // The session here has no workspace_context and must not gain one, while its empty
         // routing_key is still written.
         EXPECT_TRUE(json::DecodeText(t, r));
         return json::Encode(r);
       }},
      {"hello with the host's lists unavailable",
       R"({"version":4,"plugin_id":"dovrin-code","cwd":"/w","workspace_context":{"cwd":"/w",)"
       R"("project_root":"/w"},"sessions":[],"chains":null,"models":null,)"
       R"("model_purposes":null,"providers":null})",
       [](const std::string& t) {
         HelloResult r;
         EXPECT_TRUE(json::DecodeText(t, r));
         // A null list reads as an unset optional and is written as null again. The next case
         // sends "models":[] and must get [] back, so unavailable and empty stay distinct.
         EXPECT_FALSE(r.Models.has_value());
         return json::Encode(r);
       }},
      {"hello with lists",
       R"({"version":4,"plugin_id":"dovrin-code","cwd":"/w","workspace_context":{"cwd":"/w",)"
       R"("project_root":"/w"},"sessions":[],"chains":[{"id":"c1","is_main":true,)"
       R"("status":"active"}],"models":[],"model_purposes":[],"providers":[{"id":2,)"
       R"("name":"p","type":"openai compatible","protocol":"openai","api_base":"u",)"
       R"("credential_configured":true,"model_count":1,"enabled":true,)"
       R"("auto_health_enabled":true,"health_state":"healthy"}],"current_model":{"id":7,)"
       R"("supports_tools":false,"supports_vision":false,"supports_streaming":true,)"
       R"("enabled":true,"selected":true}})",
       [](const std::string& t) {
         HelloResult r;
         EXPECT_TRUE(json::DecodeText(t, r));
         return json::Encode(r);
       }},
      {"page at the start", R"({"nodes":null,"reached_start":true})",
       [](const std::string& t) {
         NodesPageResult r;
         EXPECT_TRUE(json::DecodeText(t, r));
         return json::Encode(r);
       }},
      {"stop with nothing stopped", R"({"stopped_chain_ids":[]})",
       [](const std::string& t) {
         StopChainResult r;
         // The reverse of the page case above: an empty list must stay [] and not turn into null.
         EXPECT_TRUE(json::DecodeText(t, r));
         return json::Encode(r);
       }},
      {"model list without a current model",
       R"({"current_model":null,"model_purposes":[{"purpose":"brain_thinking","label":"Brain",)"
       R"("description":"d","current_model_id":7}],"models":[]})",
       [](const std::string& t) {
         ModelListResult r;
         // current_model is written as null here, whereas the first hello case leaves the same key
         // out when there is no model.
         EXPECT_TRUE(json::DecodeText(t, r));
         return json::Encode(r);
       }},
  };
  for (const auto& c : cases) EXPECT_EQ(c.roundTrip(c.text), c.text) << c.name;
}

TEST(Names, MethodsAndEventsAreDistinct) {
  // A set drops duplicates, so a name listed twice makes it smaller than the list it was built
  // from.
  const std::set<std::string_view> methods(kMethods.begin(), kMethods.end());
  EXPECT_EQ(methods.size(), kMethods.size());
  const std::set<std::string_view> events(kEvents.begin(), kEvents.end());
  EXPECT_EQ(events.size(), kEvents.size());
  // Methods and events must not share a name either, which the two size checks alone would not
  // show.
  for (std::string_view e : kEvents) EXPECT_EQ(methods.count(e), 0u) << e;
}

}  // namespace
}  // namespace dovrin::protocol
