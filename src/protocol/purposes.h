// Models and model purposes as terminal clients see them.
//
// The host runs each language-model task under a purpose ("brain_thinking",
// "context_compression", ...) and keeps a route of candidate models per
// purpose. `Model` is one model of the host's catalog, `ModelPurpose` one
// purpose with the model its route uses first, `ModelSelection` the outcome of
// choosing a model for a purpose:
//
//   std::vector<ModelPurpose> purposes = SupportedModelPurposes();  // 17, fixed order
//   purposes[0].CurrentModelID = 42;
//   std::string text = json::Encode(purposes);
//
// Plain values: copy them freely; they are not synchronised.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "support/json.h"

namespace dovrin::protocol {

// The main purpose: the purpose of an empty name, the one whose model is
// marked `selected`, and the only route that streams by default.
inline constexpr const char* kPurposeBrainThinking = "brain_thinking";
// The one purpose that requires a vision-capable model.
inline constexpr const char* kPurposeToolMultimodal = "tool_multimodal";

struct Model {
  static constexpr std::string_view kJsonDoc = "One model of the host's catalog.";
  uint64_t ID = 0;  // the host's channel-model id
  uint64_t ChannelID = 0;
  std::string ChannelName;
  std::string Provider;
  std::string Protocol;
  std::string ModelID;
  std::string UpstreamModelID;
  std::string ModelKey;
  std::string DisplayName;
  bool SupportsTools = false;
  bool SupportsVision = false;
  bool SupportsStreaming = false;
  bool Enabled = false;
  bool Selected = false;  // the model of "brain_thinking"

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::F("id", &Model::ID).Doc("the host's channel-model id (what \"model.select\" takes)"),
        json::F("channel_id", &Model::ChannelID, json::kOmitEmpty)
            .Doc("the provider (channel) it belongs to"),
        json::F("channel_name", &Model::ChannelName, json::kOmitEmpty),
        json::F("provider", &Model::Provider, json::kOmitEmpty),
        json::F("protocol", &Model::Protocol, json::kOmitEmpty),
        json::F("model_id", &Model::ModelID, json::kOmitEmpty)
            .Doc("the model's id at its provider"),
        json::F("upstream_model_id", &Model::UpstreamModelID, json::kOmitEmpty),
        json::F("model_key", &Model::ModelKey, json::kOmitEmpty),
        json::F("display_name", &Model::DisplayName, json::kOmitEmpty),
        json::F("supports_tools", &Model::SupportsTools),
        json::F("supports_vision", &Model::SupportsVision),
        json::F("supports_streaming", &Model::SupportsStreaming),
        json::F("enabled", &Model::Enabled),
        json::F("selected", &Model::Selected).Doc("it is the model of \"brain_thinking\""));
  }
};

struct ModelPurpose {
  static constexpr std::string_view kJsonDoc =
      "A purpose the host runs language-model tasks under, with the model its route uses first.";
  std::string Purpose;  // canonical name
  std::string Label;    // short display name
  std::string Description;
  bool RequiresVision = false;
  uint64_t CurrentModelID = 0;        // first model of the purpose's route; 0 for none
  std::optional<Model> CurrentModel;  // that model, when the catalog has it

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::F("purpose", &ModelPurpose::Purpose).Doc("the canonical name"),
        json::F("label", &ModelPurpose::Label).Doc("a short display name"),
        json::F("description", &ModelPurpose::Description),
        json::F("requires_vision", &ModelPurpose::RequiresVision, json::kOmitEmpty)
            .Doc("only vision-capable models may serve it"),
        json::F("current_model_id", &ModelPurpose::CurrentModelID, json::kOmitEmpty)
            .Doc("the first model of the purpose's route; absent for none"),
        json::F("current_model", &ModelPurpose::CurrentModel, json::kOmitEmpty)
            .Doc("that model, when the catalog has it"));
  }
};

struct ModelSelection {
  static constexpr std::string_view kJsonDoc =
      "The answer of \"model.select\" and the data of \"model.selected\".";
  std::string Purpose;
  protocol::Model Model;

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::F("purpose", &ModelSelection::Purpose).Doc("the canonical purpose name"),
        json::F("model", &ModelSelection::Model));
  }
};

// A fresh copy of the 17 known purposes in their fixed order, current model
// fields empty; the caller may fill it in.
std::vector<ModelPurpose> SupportedModelPurposes();

}  // namespace dovrin::protocol
