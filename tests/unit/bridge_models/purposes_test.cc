/*
 * Checks the table of supported purposes, the aliases that lead to it, how the model records
 * encode and two small lookup helpers. No host is involved. Aliases are resolved to canonical
 * names, and those names are the keys used by the purposes table and by currentModelForPurpose.
 * The encoding tests fix which fields disappear when empty and which are always written.
 */
#include "protocol/purposes.h"

#include <gtest/gtest.h>

#include <set>

#include "bridge/api/models.h"

namespace dovrin::bridge {
namespace {

// Input is trimmed and matched without regard to case. Blank input means the main purpose,
// brain_thinking, while an unknown name gives an empty string, so callers can tell the two apart.
TEST(NormalizeModelPurpose, AliasesAndCanonicalNames) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "brain_thinking"},
      {" \t\n", "brain_thinking"},
      {"  Vision  ", "tool_multimodal"},
      {"BRAIN_THINKING", "brain_thinking"},
      {"think", "brain_thinking"},
      {"brain", "brain_thinking"},
      {"thinking", "brain_thinking"},
      {"media", "tool_multimodal"},
      {"multimodal", "tool_multimodal"},
      {"context", "context_compression"},
      {"compress", "context_compression"},
      {"compression", "context_compression"},
      {"important", "importance_assessment"},
      {"importance", "importance_assessment"},
      {"narrative", "memory_narrative"},
      {"memory-narrative", "memory_narrative"},
      {"generator", "memory_generator"},
      {"memory-generator", "memory_generator"},
      {"episode", "memory_episode_extractor"},
      {"memory-episode", "memory_episode_extractor"},
      {"episode-extract", "memory_episode_extractor"},
      {"cognition", "memory_cognition_extractor"},
      {"memory-cognition", "memory_cognition_extractor"},
      {"cognition-extract", "memory_cognition_extractor"},
      {"recall", "recall_memory_summary"},
      {"recall-summary", "recall_memory_summary"},
      {"auto-query", "auto_recall_query"},
      {"recall-query", "auto_recall_query"},
      {"auto-recall-query", "auto_recall_query"},
      {"auto-refine", "auto_recall_refine"},
      {"recall-refine", "auto_recall_refine"},
      {"auto-recall-refine", "auto_recall_refine"},
      {"dedup", "memory_cognition_dedup"},
      {"cognition-dedup", "memory_cognition_dedup"},
      {"step", "memory_step_experience_extractor"},
      {"step-experience", "memory_step_experience_extractor"},
      {"task", "memory_task_experience_summarizer"},
      {"task-experience", "memory_task_experience_summarizer"},
      {"operation", "memory_operation_detail_learner"},
      {"operation-detail", "memory_operation_detail_learner"},
      {"tool-validator", "tool_param_validator"},
      {"param-validator", "tool_param_validator"},
      {"Fallback", "default"},
      // Underscores and hyphens are not interchangeable.
      {"recall_query", ""},
      {"memory_narrative_", ""},
      {"tool-multimodal", ""},
      {"brain thinking", ""},
      {"gpt-4", ""},
  };
  for (const auto& c : cases) {
    // The input is quoted in the failure message because some cases consist of blanks alone.
    EXPECT_EQ(NormalizeModelPurpose(c.in), c.want) << '"' << c.in << '"';
  }
}

TEST(SupportedModelPurposes, FixedTableOfDistinctCanonicalPurposes) {
  auto purposes = protocol::SupportedModelPurposes();
  ASSERT_EQ(purposes.size(), 17u);
  // The first and last entries are checked by position, so reordering the table fails here.
  EXPECT_EQ(purposes.front().Purpose, "brain_thinking");
  EXPECT_EQ(purposes.front().Label, "Thinking");
  EXPECT_EQ(purposes.back().Purpose, "default");
  EXPECT_EQ(purposes.back().Description, "Fallback model route when a purpose has no assignment");
  // A set drops repeats, so its size matches the table's only if all 17 names are distinct.
  std::set<std::string> names;
  for (const auto& p : purposes) {
    SCOPED_TRACE(p.Purpose);
    names.insert(p.Purpose);
    // A canonical name has to map to itself; otherwise an entry of the table could not be selected
    // by its own name.
    EXPECT_EQ(NormalizeModelPurpose(p.Purpose), p.Purpose);
    EXPECT_FALSE(p.Label.empty());
    EXPECT_FALSE(p.Description.empty());
    EXPECT_EQ(p.RequiresVision, p.Purpose == "tool_multimodal");
    // The table carries no current models; these fields are filled in later from the routes.
    EXPECT_EQ(p.CurrentModelID, 0u);
    EXPECT_FALSE(p.CurrentModel.has_value());
  }
  EXPECT_EQ(names.size(), 17u);

  // Every call hands out a fresh copy.
  purposes[0].Label = "changed";
  EXPECT_EQ(protocol::SupportedModelPurposes()[0].Label, "Thinking");
}

TEST(ModelRecords, Encoding) {
  auto purposes = protocol::SupportedModelPurposes();
  // requires_vision and the current model are left out when false, zero or unset, so a plain entry
  // encodes as three keys.
  EXPECT_EQ(json::Encode(purposes[0]),
            R"({"purpose":"brain_thinking","label":"Thinking",)"
            R"("description":"Primary reasoning, coding, and tool-use model"})");

  Model m;
  m.ID = 7;
  // Empty strings and a zero channel id are left out of a model, but its booleans are written even
  // when false.
  EXPECT_EQ(json::Encode(m), R"({"id":7,"supports_tools":false,"supports_vision":false,)"
                             R"("supports_streaming":false,"enabled":false,"selected":false})");

  // Entry 1 is the multimodal purpose, the one that requires vision, so this encoding shows the
  // optional keys together.
  purposes[1].CurrentModelID = 7;
  purposes[1].CurrentModel = m;
  EXPECT_EQ(json::Encode(purposes[1]),
            R"({"purpose":"tool_multimodal","label":"Multimodal",)"
            R"("description":"Analyzes images, video frames, and rich files",)"
            R"("requires_vision":true,"current_model_id":7,"current_model":)" +
                json::Encode(m) + "}");

  ModelSelection sel{"default", m};
  EXPECT_EQ(json::Encode(sel), R"({"purpose":"default","model":)" + json::Encode(m) + "}");
}

// The result is the first value that is not blank, returned trimmed: in the last case two blanks
// are skipped, " b\n" gives b, and c is not reached. With nothing usable the result is empty.
TEST(FirstNonEmpty, TrimsAndSkipsBlanks) {
  EXPECT_EQ(firstNonEmpty({}), "");
  EXPECT_EQ(firstNonEmpty({"", " \t", "\n"}), "");
  EXPECT_EQ(firstNonEmpty({"  a  ", "b"}), "a");
  EXPECT_EQ(firstNonEmpty({" ", "", " b\n", "c"}), "b");
}

// The purpose occurs twice with different models, so the test can tell the first match from a
// later one.
TEST(CurrentModelForPurpose, FirstMatchingEntry) {
  Model a;
  a.ID = 1;
  Model b;
  b.ID = 2;
  std::vector<ModelPurpose> purposes(3);
  purposes[0].Purpose = "tool_multimodal";
  purposes[0].CurrentModel = a;
  purposes[1].Purpose = "brain_thinking";
  purposes[1].CurrentModel = b;
  purposes[2].Purpose = "brain_thinking";
  purposes[2].CurrentModel = a;

  auto got = currentModelForPurpose(purposes, "brain_thinking");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ID, 2u);
  EXPECT_FALSE(currentModelForPurpose(purposes, "default").has_value());
  // The first match now has no model. The result is empty although entry 2 still holds model 1 for
  // the same purpose: the search stops at the first matching name, not at the first model.
  purposes[1].CurrentModel.reset();
  EXPECT_FALSE(currentModelForPurpose(purposes, "brain_thinking").has_value());
}

}  // namespace
}  // namespace dovrin::bridge
