/*
 * Sorts an attachment into a kind and a category, and adds advice and a tool list to match.
 * classify normalises the extension and MIME type, then walks a chain of tests in which either one
 * can decide; make builds the answer and asks handlingHint for the text. The extension sets are
 * built on first use and shared by later calls, with the text set derived from the code set.
 */
#include "attachmentmeta/classify.h"

#include <iterator>

#include "support/paths.h"
#include "support/text.h"

namespace dovrin::attachmentmeta {
namespace {

// An extension added here also joins textExtensions, which starts from the code set, and makes
// classify answer "code" once no earlier class has matched.
constexpr std::string_view kCodeExtensions[] = {
    ".go",   ".py",    ".js",    ".jsx",  ".ts",   ".tsx",  ".mjs", ".cjs",   ".rs",      ".java",
    ".kt",   ".kts",   ".swift", ".c",    ".h",    ".cc",   ".cpp", ".hpp",   ".cs",      ".rb",
    ".php",  ".scala", ".sh",    ".bash", ".zsh",  ".fish", ".ps1", ".sql",   ".graphql", ".proto",
    ".html", ".htm",   ".css",   ".scss", ".sass", ".less", ".vue", ".svelte"};

// Plain substring search, case-sensitive, so classify passes an already lower-cased type. A short
// needle matches inside longer words: "zip" is found in "application/gzip".
bool contains(std::string_view s, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (s.find(n) != std::string_view::npos) return true;
  }
  return false;
}

Classification make(std::string kind, std::string category, std::vector<std::string> tools) {
  Classification c;
  c.Kind = std::move(kind);
  // Must run before category is moved from on the next line, or the hint would be looked up with a
  // moved-from string.
  c.HandlingHint = handlingHint(category);
  c.Category = std::move(category);
  c.PreferredTools = std::move(tools);
  return c;
}

}  // namespace

ExtensionSet extensionSet(std::initializer_list<std::string_view> exts) {
  ExtensionSet set;
  for (std::string_view e : exts) set.emplace(e);
  return set;
}

// The set's transparent comparator lets ext be looked up as a string_view, without building a
// std::string. The match is exact, so ext must be lower-case and keep its dot.
bool extensionIn(const ExtensionSet& set, std::string_view ext) { return set.contains(ext); }

const ExtensionSet& imageExtensions() {
  // A function-local static is initialised once, even when threads make the first call together,
  // and the reference returned stays valid until the program shuts down. The other sets work the
  // same way.
  static const ExtensionSet s = extensionSet({".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp",
                                              ".svg", ".tif", ".tiff", ".heic", ".heif", ".avif"});
  return s;
}

const ExtensionSet& audioExtensions() {
  static const ExtensionSet s =
      extensionSet({".mp3", ".wav", ".m4a", ".aac", ".flac", ".ogg", ".opus", ".wma"});
  return s;
}

const ExtensionSet& videoExtensions() {
  static const ExtensionSet s =
      extensionSet({".mp4", ".mov", ".mkv", ".webm", ".avi", ".m4v", ".mpeg", ".mpg", ".wmv"});
  return s;
}

const ExtensionSet& spreadsheetExtensions() {
  static const ExtensionSet s =
      extensionSet({".xls", ".xlsx", ".xlsm", ".ods", ".csv", ".tsv", ".numbers"});
  return s;
}

const ExtensionSet& presentationExtensions() {
  static const ExtensionSet s = extensionSet({".ppt", ".pptx", ".odp", ".key"});
  return s;
}

const ExtensionSet& documentExtensions() {
  static const ExtensionSet s = extensionSet({".doc", ".docx", ".odt", ".rtf", ".pages", ".epub"});
  return s;
}

const ExtensionSet& archiveExtensions() {
  static const ExtensionSet s =
      extensionSet({".zip", ".tar", ".tgz", ".gz", ".bz2", ".xz", ".7z", ".rar", ".zst"});
  return s;
}

const ExtensionSet& codeExtensions() {
  static const ExtensionSet s(std::begin(kCodeExtensions), std::end(kCodeExtensions));
  return s;
}

const ExtensionSet& textExtensions() {
  static const ExtensionSet s = [] {
    ExtensionSet all = codeExtensions();
    all.merge(extensionSet({".json", ".jsonl", ".yaml", ".yml", ".toml", ".xml", ".ini", ".conf",
                            ".env", ".md", ".mdx", ".txt", ".log", ".tex"}));
    return all;
  }();
  return s;
}

// Matches the category exactly, so a category newly passed to make needs a branch here or its hint
// stays empty.
std::string handlingHint(std::string_view category) {
  if (category == "directory")
    return "Inspect the directory safely with bounded listings before reading individual files; "
           "do not recurse through large or generated trees blindly.";
  if (category == "pdf")
    return "Analyze visually when layout matters; use PDF extraction or OCR for searchable text "
           "and tables.";
  if (category == "image")
    return "Use multimodal analysis for visual content; preserve dimensions and transparency when "
           "editing or converting.";
  if (category == "audio")
    return "Inspect media metadata and use multimodal analysis or transcription-capable tooling "
           "rather than treating it as text.";
  if (category == "video")
    return "Inspect media metadata first, then use multimodal analysis for frames or content and "
           "conversion tools only when needed.";
  if (category == "spreadsheet")
    return "Preserve sheets, formulas, and cell structure; use document conversion or structured "
           "parsing instead of flattening blindly.";
  if (category == "presentation")
    return "Preserve slide order, notes, and layout; use document conversion and visual "
           "inspection for fidelity.";
  if (category == "document")
    return "Use document conversion for structured extraction and preserve headings, tables, "
           "links, and page layout.";
  if (category == "archive")
    return "List archive entries before extraction, reject unsafe paths, and extract only into a "
           "temporary or explicitly chosen directory.";
  if (category == "code" || category == "text")
    return "Read with repository-aware file tools, respect encoding, and inspect related code "
           "before editing.";
  if (category == "binary")
    return "Identify the format and inspect metadata before choosing a parser; do not print or "
           "embed the full binary payload.";
  return "";
}

Classification classify(std::string_view name, std::string_view mimeType, bool isDirectory) {
  if (isDirectory) return make("directory", "directory", {"terminal", "read_file"});
  const std::string ext = AsciiLower(fileExtension(name));
  // Without a ';' find gives npos and substr keeps the whole string. "Text/HTML; charset=utf-8"
  // becomes "text/html" after the next line.
  std::string_view media = mimeType.substr(0, mimeType.find(';'));
  const std::string type = AsciiLower(TrimSpace(media));

  if (ext == ".pdf" || type == "application/pdf") {
    return make("file", "pdf", {"multimodal_analyze", "pdf_to_markdown", "ocr_pdf"});
  }
  // Extension or type is enough alone: "photo.png" with "text/plain" is still an image.
  if (type.starts_with("image/") || extensionIn(imageExtensions(), ext)) {
    return make("image", "image", {"multimodal_analyze", "converter_info", "convert_image"});
  }
  if (type.starts_with("audio/") || extensionIn(audioExtensions(), ext)) {
    return make("audio", "audio", {"multimodal_analyze", "probe_media"});
  }
  if (type.starts_with("video/") || extensionIn(videoExtensions(), ext)) {
    return make("video", "video", {"probe_media", "multimodal_analyze", "convert_video"});
  }
  // Tried before text, because a ".csv" file typed "text/csv" would otherwise end up there.
  if (extensionIn(spreadsheetExtensions(), ext) || contains(type, {"spreadsheet", "excel"})) {
    if (ext == ".csv" || ext == ".tsv") {
      return make("file", "spreadsheet", {"read_file", "converter_info", "convert_document"});
    }
    return make("file", "spreadsheet", {"converter_info", "convert_document"});
  }
  if (extensionIn(presentationExtensions(), ext) ||
      contains(type, {"presentation", "powerpoint"})) {
    return make("file", "presentation",
                {"converter_info", "convert_document", "multimodal_analyze"});
  }
  // "opendocument.text" is spelled out so that other OpenDocument types, such as graphics, don't
  // match.
  if (extensionIn(documentExtensions(), ext) ||
      contains(type, {"wordprocessing", "msword", "opendocument.text"})) {
    return make("file", "document", {"converter_info", "convert_document"});
  }
  // Comes after the document class because a document's type can contain "zip": "book.epub" with
  // "application/epub+zip" is settled as a document by its extension first.
  if (extensionIn(archiveExtensions(), ext) || contains(type, {"zip", "archive", "compressed"})) {
    return make("file", "archive", {"terminal"});
  }
  // ".sql" shows why both tests are needed: its built-in type "application/sql" lacks the "text/"
  // prefix, but the extension is in textExtensions and, being in the code set too, gives "code".
  if (type.starts_with("text/") || extensionIn(textExtensions(), ext)) {
    return make("file", extensionIn(codeExtensions(), ext) ? "code" : "text",
                {"read_file", "terminal"});
  }
  return make("file", "binary", {"terminal", "multimodal_analyze"});
}

}  // namespace dovrin::attachmentmeta
