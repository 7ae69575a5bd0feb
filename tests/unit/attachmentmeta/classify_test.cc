/*
 * Checks how a name, a MIME type and a directory flag become a kind, a category, a tool list and a
 * handling hint. The first test runs classify over a table of inputs and compares its hint with
 * what handlingHint returns for the expected category. The second pins the wording of those hints,
 * so the two together fix the text a caller gets. The third checks the extension sets by exact
 * size and by sample members. No files are needed, since names and types are passed as plain
 * strings.
 */
#include "attachmentmeta/classify.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dovrin::attachmentmeta {
namespace {

using Tools = std::vector<std::string>;

// Order counts in these lists: they are compared as whole vectors, so the same tools in another
// order fail the test.
const Tools kPDFTools = {"multimodal_analyze", "pdf_to_markdown", "ocr_pdf"};
const Tools kImageTools = {"multimodal_analyze", "converter_info", "convert_image"};
const Tools kAudioTools = {"multimodal_analyze", "probe_media"};
// Puts probe_media ahead of multimodal_analyze, the reverse of the audio list, in line with the
// video hint to inspect metadata first.
const Tools kVideoTools = {"probe_media", "multimodal_analyze", "convert_video"};
const Tools kSheetTools = {"converter_info", "convert_document"};
// CSV and TSV share the spreadsheet category with xlsx but get read_file in front, so the tool
// list cannot be derived from the category alone.
const Tools kCSVTools = {"read_file", "converter_info", "convert_document"};
const Tools kSlideTools = {"converter_info", "convert_document", "multimodal_analyze"};
const Tools kDocTools = {"converter_info", "convert_document"};
const Tools kArchiveTools = {"terminal"};
const Tools kTextTools = {"read_file", "terminal"};
const Tools kBinaryTools = {"terminal", "multimodal_analyze"};
const Tools kDirTools = {"terminal", "read_file"};

TEST(Classify, Table) {
  struct Case {
    const char* name;
    const char* mime;
    bool dir;
    const char* kind;
    const char* category;
    // Refers to one of the lists above, which live as long as the program, so no row copies a
    // vector.
    const Tools& tools;
  } cases[] = {
      // Directories win whatever the name or type says.
      {"src", "inode/directory", true, "directory", "directory", kDirTools},
      {"photo.png", "image/png", true, "directory", "directory", kDirTools},
      // pdf by extension or by type.
      {"report.pdf", "application/pdf", false, "file", "pdf", kPDFTools},
      {"REPORT.PDF", "", false, "file", "pdf", kPDFTools},
      {"scan", "Application/PDF; version=1.7", false, "file", "pdf", kPDFTools},
      // Media classes: type prefix or extension; extension case ignored.
      {"Photo.JPG", "", false, "image", "image", kImageTools},
      {"blob", " IMAGE/WEBP ", false, "image", "image", kImageTools},
      {"logo.svg", "image/svg+xml", false, "image", "image", kImageTools},
      {"song.flac", "", false, "audio", "audio", kAudioTools},
      {"voice", "audio/mpeg", false, "audio", "audio", kAudioTools},
      {"clip.mkv", "application/octet-stream", false, "video", "video", kVideoTools},
      {"clip", "video/mp4", false, "video", "video", kVideoTools},
      // A table mapping .ts to a video type moves TypeScript into the video class.
      {"main.ts", "video/mp2t", false, "video", "video", kVideoTools},
      // Office-like classes.
      {"data.csv", "text/csv", false, "file", "spreadsheet", kCSVTools},
      {"data.TSV", "", false, "file", "spreadsheet", kCSVTools},
      {"data.xlsx", "", false, "file", "spreadsheet", kSheetTools},
      {"sheet", "application/vnd.ms-excel", false, "file", "spreadsheet", kSheetTools},
      {"slides.key", "application/pgp-keys", false, "file", "presentation", kSlideTools},
      {"deck", "application/vnd.ms-powerpoint", false, "file", "presentation", kSlideTools},
      {"notes.epub", "application/epub+zip", false, "file", "document", kDocTools},
      {"letter", "application/msword", false, "file", "document", kDocTools},
      {"memo", "application/vnd.oasis.opendocument.text", false, "file", "document", kDocTools},
      // Archives: last extension only.
      {"archive.tar.gz", "application/gzip", false, "file", "archive", kArchiveTools},
      {"bundle", "application/zip", false, "file", "archive", kArchiveTools},
      {"pack", "application/x-rar-compressed", false, "file", "archive", kArchiveTools},
      // Code versus text.
      {"index.html", "text/html", false, "file", "code", kTextTools},
      {"main.GO", "", false, "file", "code", kTextTools},
      {"config.json", "application/json", false, "file", "text", kTextTools},
      {"README.md", "text/markdown", false, "file", "text", kTextTools},
      {"Makefile", "text/plain; charset=utf-8", false, "file", "text", kTextTools},
      {".env", "", false, "file", "text", kTextTools},
      // Anything else is binary.
      {"blob", "application/octet-stream", false, "file", "binary", kBinaryTools},
      {"noext", "", false, "file", "binary", kBinaryTools},
      {"font.woff2", "font/woff2", false, "file", "binary", kBinaryTools},
  };
  for (const Case& c : cases) {
    // Needs the type as well as the name, since two rows are called "blob" and differ only in
    // type.
    SCOPED_TRACE(std::string(c.name) + " / " + c.mime);
    // An empty type leaves only the name to go by: "REPORT.PDF" still gives pdf, while "noext"
    // falls through to binary. When the two disagree, the extension can win: "slides.key" arrives
    // as application/pgp-keys and is still a presentation, and "clip.mkv" arrives as
    // application/octet-stream and is still a video.
    Classification got = classify(c.name, c.mime, c.dir);
    // Kind is coarser than Category. A PDF and a zip archive both have the kind "file" and are
    // told apart only by the category.
    EXPECT_EQ(got.Kind, c.kind);
    EXPECT_EQ(got.Category, c.category);
    EXPECT_EQ(got.PreferredTools, c.tools);
    // Shows only that classify uses the hint of its category; a wrong wording would pass here and
    // fail in HintsPerCategory.
    EXPECT_EQ(got.HandlingHint, handlingHint(c.category));
  }
}

TEST(Classify, HintsPerCategory) {
  // Held once because the "code" and "text" rows expect the same hint.
  const std::string code =
      "Read with repository-aware file tools, respect encoding, and inspect related code before "
      "editing.";
  struct Case {
    const char* category;
    std::string hint;
  } cases[] = {
      {"directory",
       "Inspect the directory safely with bounded listings before reading individual files; do "
       "not recurse through large or generated trees blindly."},
      {"pdf",
       "Analyze visually when layout matters; use PDF extraction or OCR for searchable text and "
       "tables."},
      {"image",
       "Use multimodal analysis for visual content; preserve dimensions and transparency when "
       "editing or converting."},
      {"audio",
       "Inspect media metadata and use multimodal analysis or transcription-capable tooling "
       "rather than treating it as text."},
      {"video",
       "Inspect media metadata first, then use multimodal analysis for frames or content and "
       "conversion tools only when needed."},
      {"spreadsheet",
       "Preserve sheets, formulas, and cell structure; use document conversion or structured "
       "parsing instead of flattening blindly."},
      {"presentation",
       "Preserve slide order, notes, and layout; use document conversion and visual inspection "
       "for fidelity."},
      {"document",
       "Use document conversion for structured extraction and preserve headings, tables, links, "
       "and page layout."},
      {"archive",
       "List archive entries before extraction, reject unsafe paths, and extract only into a "
       "temporary or explicitly chosen directory."},
      {"code", code},
      {"text", code},
      {"binary",
       "Identify the format and inspect metadata before choosing a parser; do not print or embed "
       "the full binary payload."},
      {"unknown", ""},
  };
  // A category that has no hint, such as "unknown", gives an empty string rather than an error.
  for (const Case& c : cases) EXPECT_EQ(handlingHint(c.category), c.hint) << c.category;
}

// The code and text sets overlap: .go and .svelte are expected in both, .json and .md are refused
// by the code set.
TEST(Classify, ExtensionSets) {
  struct Case {
    const ExtensionSet& set;
    // Exact, so adding or dropping an extension fails here until the number is changed too.
    size_t size;
    std::vector<const char*> members;
    // Near misses that mark the edge of a set. Entries carry their dot and are in lower case, and
    // the lookup does not fold case, so "png" and ".PNG" are both refused and a caller has to
    // lower the extension first. ".tar.gz" is refused because only a last extension such as ".gz"
    // is held.
    std::vector<const char*> nonMembers;
  } cases[] = {
      {imageExtensions(), 12, {".png", ".avif", ".heic"}, {"png", ".PNG", ".ico"}},
      {audioExtensions(), 8, {".mp3", ".opus", ".wma"}, {".mid"}},
      {videoExtensions(), 9, {".mp4", ".wmv", ".mpg"}, {".ts"}},
      {spreadsheetExtensions(), 7, {".csv", ".numbers"}, {".json"}},
      {presentationExtensions(), 4, {".key", ".odp"}, {".pdf"}},
      {documentExtensions(), 6, {".epub", ".pages"}, {".md"}},
      {archiveExtensions(), 9, {".gz", ".zst", ".7z"}, {".tar.gz"}},
      {codeExtensions(), 38, {".go", ".svelte", ".ps1", ".html"}, {".json", ".md"}},
      {textExtensions(), 52, {".go", ".svelte", ".json", ".tex", ".env"}, {".csv", ".rst"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.set.size(), c.size);
    for (const char* m : c.members) EXPECT_TRUE(extensionIn(c.set, m)) << m;
    for (const char* m : c.nonMembers) EXPECT_FALSE(extensionIn(c.set, m)) << m;
  }
}

}  // namespace
}  // namespace dovrin::attachmentmeta
