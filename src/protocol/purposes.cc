/*
 * Turns a fixed, compile-time table of model purposes into a vector of ModelPurpose records. Each
 * call builds a new vector that the caller owns, so changing the result affects neither the table
 * nor later calls.
 */
#include "protocol/purposes.h"

namespace dovrin::protocol {

std::vector<ModelPurpose> SupportedModelPurposes() {
  // Holds plain pointers and a bool, with no owning strings, so that the table below can be
  // constexpr.
  struct Row {
    const char* purpose;
    const char* label;
    const char* description;
    bool vision;
  };
  // Row order is the order of the returned list, so moving a row changes what callers see. The
  // initialisers are positional: purpose, label, description, vision. Only the
  // kPurposeToolMultimodal row sets vision to true.
  static constexpr Row kRows[] = {
      {kPurposeBrainThinking, "Thinking", "Primary reasoning, coding, and tool-use model", false},
      {kPurposeToolMultimodal, "Multimodal", "Analyzes images, video frames, and rich files", true},
      {"context_compression", "Compression", "Summarizes long chain context when budgets tighten",
       false},
      {"importance_assessment", "Importance",
       "Scores node importance for compression and retention", false},
      {"memory_narrative", "Memory Narrative", "Writes narrative summaries for episodic memory",
       false},
      {"memory_generator", "Memory Generator",
       "Generates durable memory content from recent experience", false},
      {"memory_episode_extractor", "Episode Extract",
       "Extracts episodic memory units from chain activity", false},
      {"memory_cognition_extractor", "Cognition Extract",
       "Extracts cognition nodes from experience", false},
      {"recall_memory_summary", "Recall Summary", "Summarizes recalled memories for injection",
       false},
      {"auto_recall_query", "Auto Recall Query",
       "Builds memory search queries for async auto-recall", false},
      {"auto_recall_refine", "Auto Recall Refine",
       "Refines auto-recall hits into concise memory reminders", false},
      {"memory_cognition_dedup", "Cognition Dedup", "Merges or rejects overlapping cognition nodes",
       false},
      {"memory_step_experience_extractor", "Step Experience",
       "Learns per-step tool and workflow experience", false},
      {"memory_task_experience_summarizer", "Task Experience",
       "Summarizes whole-task experience for later reuse", false},
      {"memory_operation_detail_learner", "Operation Detail",
       "Learns detailed operation patterns from tool use", false},
      {"tool_param_validator", "Tool Validator", "Validates and repairs tool call parameters",
       false},
      {"default", "Default", "Fallback model route when a purpose has no assignment", false},
  };
  std::vector<ModelPurpose> out;
  // Sized from the table, now 17 rows, so the pushes below never reallocate and a new row needs no
  // count updated.
  out.reserve(std::size(kRows));
  for (const Row& r : kRows) {
    ModelPurpose p;
    p.Purpose = r.purpose;
    p.Label = r.label;
    p.Description = r.description;
    // The table's vision flag becomes RequiresVision: true for kPurposeToolMultimodal, false for
    // "default".
    p.RequiresVision = r.vision;
    // p is declared anew for each row, so its moved-from state is never reused.
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace dovrin::protocol
