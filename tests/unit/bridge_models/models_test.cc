#include "bridge/api/models.h"

#include <gtest/gtest.h>

#include <optional>

#include "host_fixture.h"

namespace dovrin::bridge {
namespace {

using testkit::Reply;

// The records differ in what they leave out: model 1 has a null supports_vision, no
// supports_streaming and an unknown field, while model 2 states both flags. Id 1 occurs twice, in
// channels 10 and 11, so that a lookup by id has to pick one of them.
constexpr const char* kModels = R"([
  {"id":1,"channel_id":10,"channel_name":"acme","protocol":"openai","upstream_model_id":"u1",
   "model_key":"k1","display_name":"One","supports_tools":true,"supports_vision":null,
   "enabled":true,"extra":"ignored"},
  {"id":2,"channel_id":10,"channel_name":"acme","protocol":"openai","upstream_model_id":"u2",
   "model_key":"k2","display_name":"Two","supports_vision":true,"supports_streaming":false,
   "enabled":false},
  {"id":1,"channel_id":11,"channel_name":"other","display_name":"One again"}
])";

// Each purpose exercises one rule for finding the current model: candidates listed out of position
// order, a null id, an id missing from kModels, a repeated purpose, a disabled route and a purpose
// outside the supported table. The expectations in CatalogModelsAndCurrentModels depend on the
// order of these entries.
constexpr const char* kRoutes = R"([
  {"purpose":"brain_thinking","candidates":[{"position":2,"channel_model_id":2},
                                            {"position":1,"channel_model_id":1}]},
  {"purpose":"tool_multimodal","candidates":[{"position":1,"channel_model_id":null,"model_key":"k1"},
                                             {"position":2,"channel_model_id":1}]},
  {"purpose":"context_compression","candidates":[{"channel_model_id":99}]},
  {"purpose":"memory_narrative","candidates":[{"channel_model_id":1}]},
  {"purpose":"memory_narrative","candidates":[]},
  {"purpose":"importance_assessment","candidates":[{"channel_model_id":1}]},
  {"purpose":"importance_assessment","candidates":[{"channel_model_id":2}]},
  {"purpose":"default","enabled":false,"candidates":[{"channel_model_id":1}]},
  {"purpose":"not_a_purpose","candidates":[{"channel_model_id":2}]}
])";

class ModelsTest : public HostTest {
 protected:
  // Scripts both reads together because ModelCatalog needs both to succeed. The defaults can be
  // replaced to test other catalogs.
  void ScriptCatalog(const char* models = kModels, const char* routes = kRoutes) {
    host_.Script("GET", "/api/llm/models", {200, models});
    host_.Script("GET", "/api/llm/routes", {200, routes});
  }
};

// Covers the conversion of the model records first, then the choice of current model for the
// purposes.
TEST_F(ModelsTest, CatalogModelsAndCurrentModels) {
  ScriptCatalog();
  auto cat = ModelCatalog(*api_, ctx_);
  ASSERT_TRUE(cat) << cat.error().message();
  // The order matters: CatalogFailures relies on the models being read first, so that a failure
  // there leaves the routes unread.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"GET /api/llm/models", "GET /api/llm/routes"}));

  // Both records with id 1 are kept; the list is not reduced to distinct ids.
  ASSERT_EQ(cat->models.size(), 3u);
  const Model& one = cat->models[0];
  // Comparing the whole encoding fixes key order and defaults as well as values. provider repeats
  // channel_name and model_id repeats upstream_model_id. A null supports_vision becomes false, but
  // an absent supports_streaming becomes true.
  EXPECT_EQ(json::Encode(one),
            R"({"id":1,"channel_id":10,"channel_name":"acme","provider":"acme",)"
            R"("protocol":"openai","model_id":"u1","upstream_model_id":"u1","model_key":"k1",)"
            R"("display_name":"One","supports_tools":true,"supports_vision":false,)"
            R"("supports_streaming":true,"enabled":true,"selected":false})");
  const Model& two = cat->models[1];
  EXPECT_TRUE(two.SupportsVision);
  // An explicit false is kept; the default of true applies when the field is absent.
  EXPECT_FALSE(two.SupportsStreaming);
  EXPECT_TRUE(two.Selected) << "the model of brain_thinking's first candidate";
  EXPECT_FALSE(cat->models[2].Selected);
  EXPECT_EQ(cat->models[2].DisplayName, "One again");

  // An id of 0 stands for no current model. The id and the display name are checked separately
  // because an id can be known while its model is not, as with 99.
  struct Want {
    const char* purpose;
    uint64_t id;
    std::optional<std::string> display;  // of current_model; none: absent
  } wants[] = {
      // The first candidate as received counts, whatever its position.
      {"brain_thinking", 2, "Two"},
      // A first candidate without a model id gives no current model.
      {"tool_multimodal", 0, std::nullopt},
      // An id the catalog does not have: the id without the model.
      {"context_compression", 99, std::nullopt},
      // A later route without candidates leaves the earlier id; the later of
      // two models with the same id is the one shown.
      {"memory_narrative", 1, "One again"},
      // A later qualifying route replaces the earlier one.
      {"importance_assessment", 2, "Two"},
      // Disabled routes count.
      {"default", 1, "One again"},
      {"memory_generator", 0, std::nullopt},
  };
  // The count equals the size of the supported purposes table. So not_a_purpose adds no entry, and
  // a purpose without any route, such as memory_generator, is still listed.
  ASSERT_EQ(cat->purposes.size(), 17u);
  for (const auto& w : wants) {
    SCOPED_TRACE(w.purpose);
    const ModelPurpose* p = nullptr;
    for (const auto& x : cat->purposes) {
      if (x.Purpose == w.purpose) p = &x;
    }
    // The assertion ends the test here if the purpose was not found, since p is dereferenced
    // below.
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->CurrentModelID, w.id);
    // This has to be fatal as well: if the two disagreed, the block below could dereference an
    // empty optional.
    ASSERT_EQ(p->CurrentModel.has_value(), w.display.has_value());
    if (w.display) {
      EXPECT_EQ(p->CurrentModel->DisplayName, *w.display);
    }
  }
}

// A list handed on element by element is the list decoded whole: the same
// elements and the same failures.
TEST_F(ModelsTest, RoutesReadOneByOneAreTheDecodedList) {
  const char* replies[] = {
      "",
      "null",
      " [ ] ",
      kRoutes,
      R"([{},null,{"purpose":"p","candidates":null}])",
      R"({"purpose":"p"})",
      R"("routes")",
      R"([{"purpose":"p"},{"id":"one"}])",
      R"([{"purpose":"p"},7])",
      R"([{"purpose":"p","candidates":[{"channel_model_id":1e400}]}])",
      R"([{"purpose":"p"})",
  };
  for (const char* reply : replies) {
    SCOPED_TRACE(reply);
    host_.Script("GET", "/api/llm/routes", {200, reply});
    std::vector<routeView> whole;
    Status want = api_->request(ctx_, "GET", "/api/llm/routes", kNoBody, &whole);
    std::vector<routeView> each;
    Status got = api_->requestEach<routeView>(ctx_, "GET", "/api/llm/routes", kNoBody,
                                              [&](routeView&& r) { each.push_back(std::move(r)); });
    ASSERT_EQ(got.has_value(), want.has_value());
    if (!want) {
      EXPECT_EQ(got.error().message(), want.error().message());
      continue;
    }
    EXPECT_EQ(json::Encode(each), json::Encode(whole));
  }
}

TEST_F(ModelsTest, CatalogOfAnEmptyHost) {
  // A JSON null is accepted as an empty list for both reads, and the models still encode as [] and
  // not as null.
  for (const char* empty : {"[]", "null"}) {
    SCOPED_TRACE(empty);
    ScriptCatalog(empty, empty);
    auto cat = ModelCatalog(*api_, ctx_);
    ASSERT_TRUE(cat) << cat.error().message();
    EXPECT_EQ(json::Encode(cat->models), "[]");
    ASSERT_EQ(cat->purposes.size(), 17u);
    for (const auto& p : cat->purposes) EXPECT_EQ(p.CurrentModelID, 0u);
  }
}

TEST_F(ModelsTest, CatalogFailures) {
  // An empty want means that only the failure itself is checked, because the decoder's wording is
  // not fixed here. calls is the exact number of requests: 1 when the models fail, 2 when the
  // routes do. The 503 case shows a plain text body used as the message with its trailing newline
  // removed.
  struct Case {
    const char* name;
    Reply models;
    Reply routes;
    std::string want;
    size_t calls;
  } cases[] = {
      {"models refused",
       {500, R"({"error":"boom"})"},
       {200, "[]"},
       "dovrin API GET /api/llm/models: boom",
       1},
      {"routes refused",
       {200, kModels},
       {503, "down\n"},
       "dovrin API GET /api/llm/routes: down",
       2},
      {"routes undecodable", {200, kModels}, {200, R"([{"purpose":5}])"}, "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the count below would include requests from the earlier cases.
    host_.ClearRequests();
    host_.Script("GET", "/api/llm/models", c.models);
    host_.Script("GET", "/api/llm/routes", c.routes);
    auto cat = ModelCatalog(*api_, ctx_);
    ASSERT_FALSE(cat);
    if (!c.want.empty()) {
      EXPECT_EQ(cat.error().message(), c.want);
    }
    EXPECT_EQ(host_.RequestCount(), c.calls);
  }
}

// Supplies the fields that end up in a route candidate (channel, id and key) and the vision flag
// that SelectModel checks. ModelID stays unset, which the refusal cases rely on when they fill it
// in themselves.
Model VisionModel() {
  Model m;
  m.ID = 2;
  m.ChannelID = 10;
  m.ModelKey = "k2";
  m.DisplayName = "Two";
  m.SupportsVision = true;
  return m;
}

TEST_F(ModelsTest, SelectModelRouteBodies) {
  // The written route holds this single candidate whatever the old one had: in the third case
  // models 1 and 5 are both replaced by model 2.
  const std::string candidates =
      R"("candidates":[{"channel_id":10,"channel_model_id":2,"model_key":"k2","target_type":"channel"}])";
  // Each body shows what is carried over from the existing route. Without one, streaming is on for
  // brain_thinking and off for context_compression. With one, streaming and budget are kept,
  // attempts below 1 become 1 (0 and -2 here, while 3 stays), and a blank policy becomes
  // fail_fast. The route is written as enabled even if it was disabled.
  struct Case {
    const char* name;
    const char* purpose;
    const char* routes;
    const char* target;
    std::string body;
  } cases[] = {
      {"no route, main purpose streams", "", "[]", "/api/llm/routes/brain_thinking",
       R"({"all_cooling_policy":"fail_fast",)" + candidates +
           R"(,"enabled":true,"max_attempts":1,"total_budget_seconds":0,"use_streaming":true})"},
      {"no route for this purpose", "compress",
       R"([{"purpose":"brain_thinking","max_attempts":4,"all_cooling_policy":"x"}])",
       "/api/llm/routes/context_compression",
       R"({"all_cooling_policy":"fail_fast",)" + candidates +
           R"(,"enabled":true,"max_attempts":1,"total_budget_seconds":0,"use_streaming":false})"},
      {"zero attempts, blank policy, disabled", "context_compression",
       R"([{"id":3,"purpose":"context_compression","use_streaming":true,"max_attempts":0,
            "total_budget_seconds":12.5,"all_cooling_policy":" \t","enabled":false,
            "candidates":[{"position":1,"channel_model_id":1},{"position":2,"channel_model_id":5}]}])",
       "/api/llm/routes/context_compression",
       R"({"all_cooling_policy":"fail_fast",)" + candidates +
           R"(,"enabled":true,"max_attempts":1,"total_budget_seconds":12.5,"use_streaming":true})"},
      {"first route of the purpose kept", "Brain",
       R"([{"purpose":"brain_thinking","use_streaming":false,"max_attempts":3,
            "total_budget_seconds":60,"all_cooling_policy":"round_robin","enabled":true},
           {"purpose":"brain_thinking","max_attempts":9}])",
       "/api/llm/routes/brain_thinking",
       R"({"all_cooling_policy":"round_robin",)" + candidates +
           R"(,"enabled":true,"max_attempts":3,"total_budget_seconds":60,"use_streaming":false})"},
      {"negative attempts raised", "fallback",
       R"([{"purpose":"default","max_attempts":-2,"all_cooling_policy":"fail_slow"}])",
       "/api/llm/routes/default",
       R"({"all_cooling_policy":"fail_slow",)" + candidates +
           R"(,"enabled":true,"max_attempts":1,"total_budget_seconds":0,"use_streaming":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_.ClearRequests();
    host_.Script("GET", "/api/llm/routes", {200, c.routes});
    host_.Script("PUT", c.target, {204, ""});
    auto st = SelectModel(*api_, ctx_, c.purpose, VisionModel());
    ASSERT_TRUE(st) << st.error().message();
    // The route must be read before it is written, since the body is built from the old settings.
    EXPECT_EQ(Calls(),
              (std::vector<std::string>{"GET /api/llm/routes", std::string("PUT ") + c.target}));
    // The bodies are compared as text, so the alphabetical key order and the number format, such
    // as 12.5 and 60, count too.
    EXPECT_EQ(BodyOf("PUT", c.target), c.body);
  }
}

TEST_F(ModelsTest, SelectModelRefusals) {
  // The refused cases send nothing; this reply serves the successful selection further down.
  host_.Script("GET", "/api/llm/routes", {200, "[]"});
  Model plain = VisionModel();
  plain.SupportsVision = false;
  // The copies build on each other so that the name in the error falls back step by step: display
  // name Two, then the trimmed model id u2 when the display name is blank, then the key k2 when
  // the id is empty too.
  Model unnamed = plain;
  unnamed.DisplayName = " ";
  unnamed.ModelID = " u2 ";
  Model keyed = unnamed;
  keyed.ModelID = "";
  struct Case {
    const char* name;
    const char* purpose;
    Model model;
    std::string want;
  } cases[] = {
      {"unsupported purpose", "recall_query", VisionModel(), "unsupported model purpose"},
      {"no vision", " multimodal ", plain, "model Two is not marked as vision capable"},
      {"no vision, named by model id", "vision", unnamed,
       "model u2 is not marked as vision capable"},
      {"no vision, named by key", "media", keyed, "model k2 is not marked as vision capable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_.ClearRequests();
    auto st = SelectModel(*api_, ctx_, c.purpose, c.model);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_EQ(host_.RequestCount(), 0u) << "nothing is sent";
  }

  // The same model without vision is fine for the main purpose.
  host_.Script("PUT", "/api/llm/routes/brain_thinking", {200, "{}"});
  // The alias thinking resolves to brain_thinking, which does not require vision, so the model
  // refused above is accepted.
  EXPECT_TRUE(SelectModel(*api_, ctx_, "thinking", plain));

  // A failed route read writes nothing.
  host_.ClearRequests();
  host_.Script("GET", "/api/llm/routes", {500, R"({"error":"no routes"})"});
  auto st = SelectModel(*api_, ctx_, "", plain);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "dovrin API GET /api/llm/routes: no routes");
  EXPECT_EQ(Calls(), std::vector<std::string>{"GET /api/llm/routes"});
}

TEST_F(ModelsTest, SelectAnnouncesAfterTheRouteIsWritten) {
  ScriptCatalog();
  host_.Script("PUT", "/api/llm/routes/tool_multimodal", {204, ""});
  host_.Script("PUT", "/api/llm/routes/brain_thinking", {204, ""});
  // Purposes are given as a user might type them, blank or padded, and want_purpose is the
  // canonical name that must come back.
  struct Case {
    const char* purpose;
    uint64_t id;
    const char* want_purpose;
    bool want_selected;
  } cases[] = {
      // Model 2 is the catalog's selected model, but not for this purpose.
      {" Vision ", 2, "tool_multimodal", false},
      {"", 1, "brain_thinking", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_purpose);
    host_.ClearRequests();
    std::vector<ModelSelection> announced;
    // The callback checks the last recorded request while it runs, which proves the order; looking
    // at the requests afterwards could not.
    auto sel = selectModel(*api_, ctx_, c.purpose, c.id, [&](const ModelSelection& s) {
      EXPECT_EQ(host_.Requests().back().method, "PUT") << "announced before the route was written";
      announced.push_back(s);
    });
    ASSERT_TRUE(sel) << sel.error().message();
    EXPECT_EQ(sel->Purpose, c.want_purpose);
    EXPECT_EQ(sel->Model.ID, c.id);
    // Selected is set for the purpose just chosen and not copied from the catalog. Model 1 is not
    // selected in the catalog but comes back selected for brain_thinking, and model 2 the other
    // way round for tool_multimodal.
    EXPECT_EQ(sel->Model.Selected, c.want_selected);
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(json::Encode(announced[0]), json::Encode(*sel));
  }
}

TEST_F(ModelsTest, FailedSelectionsAnnounceNothing) {
  // The expected calls show how far each selection gets: none for a bad purpose, the two catalog
  // reads for an unknown id, and a second route read plus the PUT when the host refuses the write.
  struct Case {
    const char* name;
    const char* purpose;
    uint64_t id;
    Reply put;
    std::string want;
    std::vector<std::string> calls;
  } cases[] = {
      {"unsupported purpose", "recall_query", 1, {204, ""}, "unsupported model purpose", {}},
      {"unknown model",
       "",
       5,
       {204, ""},
       "model 5 not found",
       {"GET /api/llm/models", "GET /api/llm/routes"}},
      {"route refused",
       "",
       1,
       {400, R"({"error":"bad route"})"},
       "dovrin API PUT /api/llm/routes/brain_thinking: bad route",
       {"GET /api/llm/models", "GET /api/llm/routes", "GET /api/llm/routes",
        "PUT /api/llm/routes/brain_thinking"}},
  };
  ScriptCatalog();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_.ClearRequests();
    // Replaces the previous case's reply; only the last case gets as far as requesting it.
    host_.Script("PUT", "/api/llm/routes/brain_thinking", c.put);
    int announced = 0;
    auto sel =
        selectModel(*api_, ctx_, c.purpose, c.id, [&](const ModelSelection&) { ++announced; });
    ASSERT_FALSE(sel);
    EXPECT_EQ(sel.error().message(), c.want);
    EXPECT_EQ(Calls(), c.calls);
    EXPECT_EQ(announced, 0);
  }
}

}  // namespace
}  // namespace dovrin::bridge
