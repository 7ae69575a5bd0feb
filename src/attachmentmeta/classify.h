// Attachment classification: what kind of thing a file is, and how the agent
// should handle it.
//
//   Classification c = classify("report.pdf", "application/pdf", false);
//   c.Kind == "file"; c.Category == "pdf"; c.PreferredTools[0] == "multimodal_analyze";
//
// Pure functions over fixed tables; safe from any thread.
#pragma once

#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace dovrin::attachmentmeta {

// What classify decides for one attachment.
struct Classification {
  std::string Kind;      // "directory", "image", "audio", "video" or "file"
  std::string Category;  // finer than Kind: "pdf", "spreadsheet", "code", "binary", ...
  std::string HandlingHint;
  std::vector<std::string> PreferredTools;  // host agent tool names, best first
};

// A set of lower-case extensions, each with its leading dot.
using ExtensionSet = std::set<std::string, std::less<>>;

ExtensionSet extensionSet(std::initializer_list<std::string_view> exts);
bool extensionIn(const ExtensionSet& set, std::string_view ext);

// The fixed extension sets. textExtensions holds every code extension too.
const ExtensionSet& imageExtensions();
const ExtensionSet& audioExtensions();
const ExtensionSet& videoExtensions();
const ExtensionSet& spreadsheetExtensions();
const ExtensionSet& presentationExtensions();
const ExtensionSet& documentExtensions();
const ExtensionSet& archiveExtensions();
const ExtensionSet& codeExtensions();
const ExtensionSet& textExtensions();

// The advice text for a category ("" for an unknown one).
std::string handlingHint(std::string_view category);

// Classifies a file by its name's last extension (case ignored) and its MIME
// type (parameters, case and surrounding space ignored). The classes are tried
// in a fixed order and the first match decides: pdf, image, audio, video,
// spreadsheet, presentation, document, archive, code or text, else binary.
// A directory is always kind and category "directory".
Classification classify(std::string_view name, std::string_view mimeType, bool isDirectory);

}  // namespace dovrin::attachmentmeta
