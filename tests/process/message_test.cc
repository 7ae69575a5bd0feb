// Sessions and message submission end to end: the real binary, the fake host,
// the fake control API and a real client socket.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>

#include "helpers.h"
#include "kit/fake_api.h"
#include "kit/line_client.h"
#include "support/paths.h"

namespace dovrin::testkit {
namespace {

// Collects only the names, in a set, so comparing with an expected set ignores field order and
// fails on an extra field as well as on a missing one.
std::set<std::string> Keys(const json::Object& o) {
  std::set<std::string> k;
  for (const auto& e : o) k.insert(std::string(e.key()));
  return k;
}

// Gives a reference into v, not a copy, so the value it came from must be a named local that lives
// as long as the reference is used. Str below copies, so its result may outlive the object.
const json::Object& Obj(const json::Value& v) { return v.get_object(); }
std::string Str(const json::Object& o, const char* k) { return std::string(json::StringAt(o, k)); }

// Google Test builds a new fixture for each test, so homes, sessions and recorded calls are not
// shared between tests and call counts start at zero. Rows of a table within one test do share
// them.
class MessageTest : public ::testing::Test {
 protected:
  // The order matters: the API must be running before its base URL can go into the load
  // configuration, and the client can connect only once the load has opened the socket. A failed
  // ASSERT here keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(api.Start());
    api.Script("POST", "/api/chains/*/resume", {200, "{}"});
    // Tests compare this normalised form with the cwd, the purpose and the paths that the plugin
    // reports, so the raw temporary path would not do.
    workspace = normalizeCWD((home.path() / "proj").string());
    std::filesystem::create_directories(home.path() / "proj" / ".git");
    // The text is looked for later in the purpose of the chain. The unnamed stream closes at the
    // end of the statement, so the file is complete on disk before the plugin starts.
    std::ofstream(home.path() / "proj" / "AGENTS.md") << "Use tabs.\n";
    std::ofstream(home.path() / "proj" / "main.go") << "package main\n";
    std::ofstream(home.path() / "proj" / "notes.txt") << "some notes\n";
    socket = StartAndLoad(host, home, json::Object{{"api_base", api.BaseURL()}});
    ASSERT_TRUE(client.Connect(socket));
  }

  // Returns the whole reply, which holds either "result" or "error", so tests of success and of
  // failure can both use it.
  json::Object Send(json::Object params) {
    json::Object answer = client.Call("message.send", params);
    return answer;
  }
  // The "message" of the n-th perception.route call.
  json::Object Perception(size_t n) {
    // n counts from zero, so the wait is for n + 1 calls. A failed EXPECT does not leave the
    // function, which is why the element is then read with at() instead of an unchecked index.
    EXPECT_TRUE(host.WaitCalls("perception.route", n + 1));
    auto calls = host.Calls("perception.route");
    json::Object params = calls.at(n).Params.ToValue().get_object();
    return params.at("message").get_object();
  }

  // Members are destroyed in reverse order: the client goes first, then the host and the API, and
  // the home directory last, after everything that uses it.
  TempDir home;
  FakeAPI api;
  FakeHost host;
  LineClient client;
  std::string socket;
  std::string workspace;
};

TEST_F(MessageTest, FirstMessageCarriesTheContextBlockAndTheSecondDoesNot) {
  // The blanks around the text are deliberate: the title, the routed text and the content part
  // below must all hold it trimmed.
  json::Object answer = Send({{"cwd", workspace}, {"text", "  fix the build  "}});
  ASSERT_TRUE(answer.contains("result")) << json::Encode(json::Value(answer));
  const auto& result = Obj(answer.at("result"));
  EXPECT_EQ(Keys(result), (std::set<std::string>{"session", "chain_id"}));
  const auto& session = Obj(result.at("session"));
  std::string sid = Str(session, "id");
  std::string chain = Str(result, "chain_id");
  EXPECT_EQ(sid.size(), 36u);
  EXPECT_EQ(Str(session, "chain_id"), chain);
  EXPECT_EQ(Str(session, "cwd"), workspace);
  EXPECT_EQ(Str(session, "routing_key"), "dovrin-code:session:" + sid);
  EXPECT_EQ(Str(session, "title"), "proj · fix the build");
  EXPECT_TRUE(session.contains("workspace_context"));

  // The chain was created with the coordinator purpose for this workspace.
  auto creates = host.Calls("chain.child.create");
  ASSERT_EQ(creates.size(), 1u);
  std::string purpose = Str(creates[0].Params.ToValue().get_object(), "purpose");
  // rfind with start position 0 can match only at the very beginning, so a result of 0 means
  // "starts with". The bracket holds the first eight characters of the session id, followed by a
  // blank line.
  EXPECT_EQ(purpose.rfind("Dovrin Code workspace coordinator for " + workspace + " [" + sid.substr(0, 8) + "]\n\n", 0), 0u)
      << purpose;
  EXPECT_NE(purpose.find("Use tabs."), std::string::npos);

  json::Object m = Perception(0);
  EXPECT_EQ(Keys(m), (std::set<std::string>{"platform", "platform_user_id", "platform_chat_id",
                                             "message_type", "message_uid", "text",
                                             "visible_payload", "raw_data"}));
  EXPECT_EQ(Str(m, "platform"), "dovrin-code");
  EXPECT_EQ(Str(m, "platform_user_id"), "local-user");
  EXPECT_EQ(Str(m, "platform_chat_id"), sid);
  EXPECT_EQ(Str(m, "message_type"), "text");
  // regex_match has to cover the whole string, so nothing may come before the prefix or after the
  // nineteen digits.
  EXPECT_TRUE(std::regex_match(Str(m, "message_uid"), std::regex("dovrin-code:" + sid + ":[0-9]{19}")));
  EXPECT_EQ(Str(m, "text"), "fix the build");

  const auto& raw = Obj(m.at("raw_data"));
  EXPECT_EQ(Keys(raw), (std::set<std::string>{"source", "working_directory", "session_id",
                                               "routing_key", "platform", "chat_id",
                                               "platform_chat_id", "target", "chat_context"}));
  const auto& block = Obj(Obj(raw.at("chat_context")).at("dovrin_code_context"));
  EXPECT_EQ(Keys(block), (std::set<std::string>{"event_type", "description", "workspace", "instructions"}));
  EXPECT_EQ(Str(block, "event_type"), "dovrin_code_context");
  EXPECT_EQ(Str(block, "description"), "Dovrin Code attached to workspace " + workspace);
  EXPECT_EQ(Str(block, "workspace"), workspace);

  const auto& vp = Obj(m.at("visible_payload"));
  EXPECT_EQ(Keys(vp), (std::set<std::string>{"text", "content", "working_directory", "session_id",
                                              "target_chain_id", "content_parts", "raw_data",
                                              "platform", "chat_id", "platform_chat_id", "target",
                                              "content_metadata", "chat_context"}));
  // The same raw data travels twice, at the top of the message and inside the visible payload.
  // Comparing the encoded text checks the nested values too.
  EXPECT_EQ(json::Encode(vp.at("raw_data")), json::Encode(m.at("raw_data")));
  // Only the start is compared, because the content goes on after the words about the coding
  // contract. The user's request must come before the context.
  EXPECT_EQ(Str(vp, "content").rfind("[User request]\nfix the build\n\n[Dovrin Code context]\nWorkspace: " + workspace + "\nFollow the Dovrin Code coding contract: ", 0), 0u);
  EXPECT_EQ(Str(vp, "target_chain_id"), chain);
  // The context goes into content but not into the parts: the only part is the user's own text.
  EXPECT_EQ(json::Encode(vp.at("content_parts")), R"([{"text":"fix the build","type":"text"}])");
  for (const char* k : {"chat_id", "platform_chat_id", "target"}) EXPECT_EQ(Str(vp, k), sid);

  // The host recorded the first perception; the second message to the same
  // chain and workspace travels without the block.
  json::Object second = Send({{"cwd", workspace}, {"session_id", sid}, {"text", "and run tests"}});
  ASSERT_TRUE(second.contains("result")) << json::Encode(json::Value(second));
  json::Object m2 = Perception(1);
  const auto& vp2 = Obj(m2.at("visible_payload"));
  EXPECT_EQ(Str(vp2, "content"), "and run tests");
  EXPECT_FALSE(vp2.contains("content_metadata"));
  EXPECT_FALSE(vp2.contains("chat_context"));
  EXPECT_FALSE(Obj(m2.at("raw_data")).contains("chat_context"));
  // The title came from the first message and stays.
  EXPECT_EQ(Str(Obj(Obj(second.at("result")).at("session")), "title"), "proj · fix the build");
  // Still one creation after two messages, so the second one went to the existing chain.
  EXPECT_EQ(host.Calls("chain.child.create").size(), 1u);
}

TEST_F(MessageTest, AttachmentsTable) {
  std::string go = workspace + "/main.go";
  std::string txt = workspace + "/notes.txt";
  // want_parts is one part for text that is not blank plus one for each attachment: blank text
  // with one file gives 0 + 1 = 1, "look" with two files gives 1 + 2 = 3. The first row names its
  // file relative to cwd, the second by full path, and both must come out as the same full path.
  struct Case {
    std::string name;
    std::string text;
    json::Array attachments;
    std::string want_text;
    size_t want_parts;
    bool want_file_name;
  } cases[] = {
      {"one attachment, blank text", "  ", json::Array{json::Object{{"path", "main.go"}}},
       "[attached code] " + go, 1, true},
      {"two attachments", "look", json::Array{json::Object{{"path", go}}, json::Object{{"path", txt}}},
       "look\n[attached code] " + go + "\n[attached text] " + txt, 3, false},
  };
  // The rows share one host, whose list of calls keeps growing, so n picks the perception that
  // belongs to the current row.
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Object answer = Send({{"cwd", workspace}, {"text", c.text}, {"attachments", c.attachments}});
    ASSERT_TRUE(answer.contains("result")) << json::Encode(json::Value(answer));
    json::Object m = Perception(n++);
    EXPECT_EQ(Str(m, "message_type"), "mixed");
    EXPECT_EQ(Str(m, "text"), c.want_text);
    const auto& raw = Obj(m.at("raw_data"));
    const auto& files = raw.at("downloaded_files").get_array();
    ASSERT_EQ(files.size(), c.attachments.size());
    EXPECT_EQ(Keys(Obj(files[0])),
              (std::set<std::string>{"kind", "path", "name", "file_path", "file_name", "mime_type",
                                     "size_bytes", "file_size", "category", "is_directory",
                                     "handling_hint", "preferred_tools"}));
    EXPECT_EQ(Str(Obj(files[0]), "path"), go);
    EXPECT_EQ(Str(Obj(files[0]), "name"), "main.go");
    // "package main" and its newline, as written in SetUp, make 12 + 1 = 13 bytes.
    EXPECT_EQ(Obj(files[0]).at("size_bytes").as_double(), 13);
    // The top-level file_name is present for a single attachment and absent when there are two.
    EXPECT_EQ(raw.contains("file_name"), c.want_file_name);
    if (c.want_file_name) {
      EXPECT_EQ(Str(raw, "file_name"), "main.go");
    }
    const auto& parts = Obj(m.at("visible_payload")).at("content_parts").get_array();
    ASSERT_EQ(parts.size(), c.want_parts);
    // Files follow the text, so this is the index of the first file part: 1 - 1 = 0 without text,
    // 3 - 2 = 1 with it.
    const auto& part = Obj(parts[c.want_parts - c.attachments.size()]);
    EXPECT_EQ(Keys(part), (std::set<std::string>{"type", "file_path", "file_name", "mime_type",
                                                  "file_size", "category", "is_directory",
                                                  "handling_hint", "preferred_tools"}));
    EXPECT_EQ(Str(part, "type"), "file");
    if (c.want_parts == 3) {
      EXPECT_EQ(json::Encode(parts[0]), R"({"text":"look","type":"text"})");
    }
  }
}

TEST_F(MessageTest, FailuresTable) {
  // want is the beginning of the message, since some errors go on with details such as a path. The
  // last row has no text either, yet expects the decoding error, so a wrong type is reported
  // before the check for an empty message.
  struct Case {
    std::string name;
    json::Object params;
    std::string want;
  } cases[] = {
      {"nothing to send", {{"cwd", workspace}, {"text", "  "}}, "message text or attachment is required"},
      {"missing attachment", {{"cwd", workspace}, {"text", "x"}, {"attachments", json::Array{json::Object{{"path", "nope.txt"}}}}},
       "read attachment "},
      {"no working directory", {{"text", "x"}}, "working directory is required"},
      {"text where a list belongs", {{"cwd", workspace}, {"attachments", "x"}}, "json: cannot unmarshal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Object answer = Send(c.params);
    ASSERT_TRUE(answer.contains("error")) << json::Encode(json::Value(answer));
    const auto& err = Obj(answer.at("error"));
    EXPECT_EQ(Str(err, "code"), "request_failed");
    EXPECT_EQ(Str(err, "message").rfind(c.want, 0), 0u) << Str(err, "message");
  }
  // Checked once after all rows: no refused request may have routed a message or left a session in
  // storage.
  EXPECT_TRUE(host.Calls("perception.route").empty());
  EXPECT_TRUE(host.Storage("sessions").empty());
}

TEST_F(MessageTest, UnknownSessionIdCreatesANewSession) {
  // An id that is not stored is neither an error nor taken over: the session gets a fresh id, its
  // own chain and a record under that new id.
  json::Object answer = Send({{"cwd", workspace}, {"session_id", "no-such-session"}, {"text", "hi"}});
  ASSERT_TRUE(answer.contains("result"));
  std::string sid = Str(Obj(Obj(answer.at("result")).at("session")), "id");
  EXPECT_NE(sid, "no-such-session");
  EXPECT_EQ(sid.size(), 36u);
  EXPECT_EQ(host.Calls("chain.child.create").size(), 1u);
  EXPECT_EQ(host.Storage("sessions").count(sid), 1u);
}

// A session made before any message: its chain, its stored record and its
// place in the index, and nothing routed yet. The next message continues it.
TEST_F(MessageTest, SessionCreateStoresASessionWithItsChainBeforeAnyMessage) {
  // The trailing slash must be gone from the stored cwd, or the same directory would appear under
  // two spellings.
  json::Object answer = client.Call("session.create", json::Object{{"cwd", workspace + "/"}});
  ASSERT_TRUE(answer.contains("result")) << json::Encode(json::Value(answer));
  const auto& session = Obj(answer.at("result"));
  std::string sid = Str(session, "id");
  EXPECT_EQ(sid.size(), 36u);
  EXPECT_EQ(Str(session, "cwd"), workspace);
  EXPECT_EQ(Str(session, "routing_key"), "dovrin-code:session:" + sid);
  // Before the first message the field is present and holds this year-one time; it is not left out
  // or empty.
  EXPECT_EQ(Str(session, "last_message_at"), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(session.contains("workspace_context"));

  auto creates = host.Calls("chain.child.create");
  ASSERT_EQ(creates.size(), 1u);
  std::string purpose = Str(creates[0].Params.ToValue().get_object(), "purpose");
  EXPECT_EQ(purpose.rfind("Dovrin Code workspace coordinator for " + workspace + " [", 0), 0u)
      << purpose;
  EXPECT_NE(purpose.find("Use tabs."), std::string::npos) << "the instruction snapshot is missing";
  EXPECT_TRUE(host.Calls("perception.route").empty());
  EXPECT_EQ(host.Storage("sessions").count(sid), 1u);
  // The index is one record under the key "all" holding a list of ids. The exact text also shows
  // that this session was entered once and alone.
  EXPECT_EQ(json::Encode(host.Storage("session-index").at("all").value),
            R"({"ids":[")" + sid + R"("]})");

  json::Object sent = Send({{"cwd", workspace}, {"session_id", sid}, {"text", "hi"}});
  ASSERT_TRUE(sent.contains("result")) << json::Encode(json::Value(sent));
  EXPECT_EQ(Str(Obj(Obj(sent.at("result")).at("session")), "id"), sid);
  EXPECT_EQ(host.Calls("chain.child.create").size(), 1u);

  // Without a cwd the request must fail before a chain is made, hence the creation count that
  // stays at 1 below.
  json::Object refused = client.Call("session.create", json::Object{});
  ASSERT_TRUE(refused.contains("error")) << json::Encode(json::Value(refused));
  EXPECT_EQ(Str(Obj(refused.at("error")), "message"), "working directory is required");
  EXPECT_EQ(host.Calls("chain.child.create").size(), 1u);
}

TEST_F(MessageTest, RoutingFailureResumesAndRetriesOnce) {
  json::Object first = Send({{"cwd", workspace}, {"text", "hi"}});
  ASSERT_TRUE(first.contains("result"));
  std::string sid = Str(Obj(Obj(first.at("result")).at("session")), "id");
  std::string chain = Str(Obj(first.at("result")), "chain_id");

  // Routing fails, the resume works, the second routing works.
  host.FailNext("perception.route", "CHAIN_CLOSED", "chain is closed");
  json::Object ok = Send({{"cwd", workspace}, {"session_id", sid}, {"text", "again"}});
  ASSERT_TRUE(ok.contains("result")) << json::Encode(json::Value(ok));
  auto resumes = api.Requests();
  // This list covers both sends so far, so a size of 1 also shows that the first, successful
  // message asked for no resume.
  ASSERT_EQ(resumes.size(), 1u);
  EXPECT_EQ(resumes[0].method, "POST");
  EXPECT_EQ(resumes[0].target, "/api/chains/" + chain + "/resume");
  EXPECT_EQ(resumes[0].body, "{}");

  // Routing fails and so does the resume: the routing error is the answer and
  // the session is neither stored again nor announced.
  auto before = host.Storage("sessions").at(sid).value;
  // Replaces the 200 answer that SetUp scripted for the same path.
  api.Script("POST", "/api/chains/*/resume", {500, R"({"error":"resume refused"})"});
  host.FailNext("perception.route", "CHAIN_CLOSED", "chain is closed");
  json::Object bad = Send({{"cwd", workspace}, {"session_id", sid}, {"text", "third"}});
  ASSERT_TRUE(bad.contains("error"));
  // The answer joins the code and the message of the routing error; the text of the failed resume
  // does not appear in it.
  EXPECT_EQ(Str(Obj(bad.at("error")), "message"), "CHAIN_CLOSED: chain is closed");
  EXPECT_EQ(json::Encode(host.Storage("sessions").at(sid).value), json::Encode(before));
  int updates = 0;
  for (const auto& l : client.AllLines()) {
    if (l.find("\"session.updated\"") != std::string::npos) ++updates;
  }
  // One update each for the first and second message and none for the third. No wait is needed,
  // since a client gets the event before the answer to its own request.
  EXPECT_EQ(updates, 2);
}

TEST_F(MessageTest, SessionUpdatedReachesEveryClientBeforeTheAnswer) {
  LineClient other;
  ASSERT_TRUE(other.Connect(socket));
  // A connect can succeed before the server has accepted the connection. The answered ping proves
  // that the plugin is serving this client, so it cannot miss the event sent next.
  ASSERT_FALSE(other.Call("ping").empty());
  json::Object answer = Send({{"cwd", workspace}, {"text", "hello"}});
  ASSERT_TRUE(answer.contains("result"));
  auto lines = client.AllLines();
  // Both positions start at lines.size(), meaning "not found". A missing event therefore fails the
  // comparison below, as that value is not less than any position.
  size_t event_at = lines.size(), answer_at = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("\"event\":\"session.updated\"") != std::string::npos && event_at == lines.size()) event_at = i;
    if (lines[i].find("\"result\":{\"session\"") != std::string::npos) answer_at = i;
  }
  EXPECT_LT(event_at, answer_at);
  // The other client has its own connection, with no order relative to the answer on the first
  // one, so the event has to be waited for.
  auto ev = other.WaitEvent("session.updated");
  ASSERT_TRUE(ev);
  EXPECT_EQ(json::Encode(ev->at("data")), json::Encode(Obj(answer.at("result")).at("session")));
}

TEST_F(MessageTest, SessionListReadsTheIndexOrRebuildsIt) {
  // Records without an index: listed, sorted newest first within the
  // directory's group, and an index is written in scan order.
  auto session = [&](const std::string& id, const std::string& cwd, const std::string& updated) {
    return json::Value(json::Object{{"id", id}, {"chain_id", "c-" + id}, {"cwd", cwd},
                                    {"title", id}, {"routing_key", "k"},
                                    {"created_at", "2026-01-01T00:00:00Z"},
                                    {"updated_at", updated},
                                    {"last_message_at", "0001-01-01T00:00:00Z"}});
  };
  // These records go straight into the host's storage, so no index exists yet. "d" is a string
  // instead of an object and must be left out of both the list and the rebuilt index.
  host.PutStorage("sessions", "a", session("a", "/elsewhere", "2026-03-01T00:00:00Z"));
  host.PutStorage("sessions", "b", session("b", workspace, "2026-01-01T00:00:00Z"));
  host.PutStorage("sessions", "c", session("c", workspace, "2026-02-01T00:00:00Z"));
  host.PutStorage("sessions", "d", json::Value("not a session"));
  auto ids = [](const json::Object& answer) {
    std::vector<std::string> out;
    for (const auto& s : answer.at("result").get_array()) out.push_back(Str(Obj(s), "id"));
    return out;
  };
  json::Object listed = client.Call("session.list", json::Object{{"cwd", workspace}});
  // The group of the requested directory comes first: c (February), b (January), then a, although
  // a is the newest (March). Without a cwd, further down, dates alone decide: a, c, b.
  EXPECT_EQ(ids(listed), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(json::Encode(host.Storage("session-index").at("all").value), R"({"ids":["a","b","c"]})");
  json::Object all = client.Call("session.list");
  EXPECT_EQ(ids(all), (std::vector<std::string>{"a", "c", "b"}));

  // From now on the index decides: a missing record is skipped (and stays
  // listed in the index), a record outside the index is not listed.
  host.PutStorage("session-index", "all", json::Value(json::Object{{"ids", json::Array{"b", "gone"}}}));
  EXPECT_EQ(ids(client.Call("session.list")), (std::vector<std::string>{"b"}));
  // An empty index counts as an index: it does not start a rebuild although a, b and c are still
  // stored, and the result is an empty list, not null.
  host.PutStorage("session-index", "all", json::Value(json::Object{{"ids", json::Array{}}}));
  json::Object empty = client.Call("session.list");
  EXPECT_EQ(json::Encode(empty.at("result")), "[]");
}

// All sessions share one index record, so two overlapping updates that each read it, add an id and
// write it back could drop one of the ids. This test makes such overlaps likely.
TEST_F(MessageTest, ConcurrentSendsFromManyClientsLoseNoIndexEntry) {
  constexpr int kClients = 6;
  std::vector<std::unique_ptr<LineClient>> clients;
  std::vector<std::thread> threads;
  // Sized in advance so that each thread writes only its own element and the vector never moves;
  // that is why no lock is needed.
  std::vector<std::string> sids(kClients);
  // Connecting comes before any thread starts: the sends then overlap more, and a failed ASSERT
  // can return without destroying a thread that has not been joined.
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<LineClient>());
    ASSERT_TRUE(clients.back()->Connect(socket));
  }
  for (int i = 0; i < kClients; ++i) {
    // i is captured by value because the loop changes it while the threads run; the rest is
    // captured by reference and outlives them through the joins below.
    threads.emplace_back([&, i] {
      json::Object a = clients[i]->Call("message.send", json::Object{{"cwd", workspace}, {"text", "m" + std::to_string(i)}});
      // A failed send leaves its element empty, and the main thread reports that after the joins.
      if (a.contains("result")) sids[i] = Str(Obj(Obj(a.at("result")).at("session")), "id");
    });
  }
  for (auto& t : threads) t.join();
  auto index = host.Storage("session-index").at("all").value.get_object().at("ids").get_array();
  std::set<std::string> indexed;
  for (const auto& v : index) indexed.insert(std::string(v.get_string().c_str()));
  for (const auto& sid : sids) {
    ASSERT_FALSE(sid.empty());
    EXPECT_EQ(indexed.count(sid), 1u) << sid;
  }
}

TEST_F(MessageTest, WorkspaceContextReportsTheInstructionFiles) {
  // Works without a session or a message. AGENTS.md is the one instruction file expected; main.go
  // and notes.txt in the same directory must not be counted.
  json::Object answer = client.Call("workspace.context", json::Object{{"cwd", workspace}});
  const auto& ctx = Obj(answer.at("result"));
  EXPECT_EQ(Str(ctx, "cwd"), workspace);
  EXPECT_EQ(Str(ctx, "project_root"), workspace);
  ASSERT_EQ(ctx.at("instruction_files").get_array().size(), 1u);
}

}  // namespace
}  // namespace dovrin::testkit
