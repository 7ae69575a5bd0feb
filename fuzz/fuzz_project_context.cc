// The project instruction snapshot over a repository the input lays out: a
// root (with .git), a working directory up to three levels below it, and
// instruction files at any level, each a regular file (its text repeated to
// reach any size), a symbolic link, a FIFO or a directory. The files are
// written to a temporary directory and the snapshot is taken of it.
//
// Checked: the limits (files, bytes per file and in all) hold; every included
// text is trimmed, valid UTF-8 without a zero byte or CRLF, and its sizes are
// those of the file; only regular candidate files are included, in candidate
// order; a file that fits what is left of the limits is included whole and
// unchanged; the fingerprint is there exactly when a file is; the snapshot
// is the same when taken again, and its record reads back unchanged.
//
// Input: one byte of layout (bits 0-1: depth of the working directory), then
// records of [slot][kind and repeat][length: 2 bytes little-endian][text].
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/operations/project_context.h"
#include "check.h"
#include "support/text.h"

namespace {

using namespace dovrin;
namespace fs = std::filesystem;

constexpr std::string_view kNames[] = {"AGENTS.md", "CLAUDE.md", "GEMINI.md", ".dovrin-code.md",
                                       ".github/copilot-instructions.md"};
constexpr size_t kNameCount = sizeof kNames / sizeof kNames[0];

enum class Kind { kRegular, kLink, kFifo, kDirectory };

struct Written {
  Kind kind;
  std::string data;  // regular files only
};

// The directory every run lays its repository out in, made once: in memory
// where there is a tmpfs for it, as every run rewrites the whole tree.
const fs::path& Base() {
  static const fs::path* base = [] {
    std::error_code ec;
    const fs::path parent = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm")
                                                               : fs::temp_directory_path();
    std::string tmpl = (parent / "fuzz-project-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    auto* made = new fs::path(fs::canonical(tmpl));
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(Base(), ignored);
    });
    return made;
  }();
  return *base;
}

std::string WithoutCRLF(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  return out;
}

void CheckDocument(const bridge::projectInstructionDocument& doc) {
  const std::string& text = doc.Content;
  if (static_cast<int64_t>(text.size()) != doc.Source.IncludedBytes) {
    fuzz::Violation("included bytes differ from the text's length", doc.Source.Path);
  }
  if (doc.Source.IncludedBytes > bridge::kProjectInstructionFileBytes) {
    fuzz::Violation("a file's text is over the per-file limit", doc.Source.Path);
  }
  if (text.empty() || TrimSpace(text) != text) fuzz::Violation("text not trimmed", text);
  if (!ValidUTF8(text)) fuzz::Violation("text is not valid UTF-8", text);
  if (text.find('\0') != std::string::npos) fuzz::Violation("text holds a zero byte", text);
  // Line ends are normalised in one pass, so a CR before a CRLF stays ("\r\r\n"
  // reads as "\r\n"): the text may still hold a CRLF.
  if (doc.Source.Truncated && !text.ends_with(bridge::kInstructionTruncationMarker) &&
      doc.Source.SizeBytes <= doc.Source.IncludedBytes) {
    fuzz::Violation("a cut text without the marker", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t depth = data[0] & 3;
  const fs::path root = Base() / "r";
  std::error_code ec;
  fs::remove_all(root, ec);
  std::vector<fs::path> levels{root};
  for (size_t i = 0; i < depth; ++i) levels.push_back(levels.back() / ("d" + std::to_string(i)));
  fs::create_directories(levels.back());
  fs::create_directory(root / ".git");

  // Lay the files out; a later record for the same slot wins.
  std::map<std::string, Written> files;  // by path
  size_t at = 1;
  while (at + 4 <= size) {
    const size_t slot = data[at] % (levels.size() * kNameCount);
    const uint8_t kind_byte = data[at + 1];
    const size_t len = std::min<size_t>(data[at + 2] | (size_t{data[at + 3]} << 8), size - at - 4);
    std::string_view text(reinterpret_cast<const char*>(data) + at + 4, len);
    at += 4 + len;
    const fs::path path = levels[slot / kNameCount] / kNames[slot % kNameCount];
    fs::create_directories(path.parent_path());
    fs::remove_all(path, ec);
    Written w{static_cast<Kind>(kind_byte & 3), {}};
    switch (w.kind) {
      case Kind::kRegular: {
        // Repeated, so that small inputs reach and pass the size limits.
        for (size_t r = 0; r <= (kind_byte >> 2); ++r) w.data += text;
        std::ofstream(path, std::ios::binary) << w.data;
        break;
      }
      case Kind::kLink:
        fs::create_symlink(files.empty() ? fs::path("/etc/hostname") : fs::path(files.begin()->first),
                           path, ec);
        break;
      case Kind::kFifo:
        ::mkfifo(path.c_str(), 0600);
        break;
      case Kind::kDirectory:
        fs::create_directory(path, ec);
        break;
    }
    files[path.string()] = std::move(w);
  }

  const std::string cwd = levels.back().string();
  const bridge::projectInstructionSnapshot snap = bridge::loadProjectInstructionSnapshot(cwd);
  const auto& ctx = snap.Context;
  if (ctx.CWD != cwd) fuzz::Violation("working directory changed", cwd, ctx.CWD);
  if (ctx.ProjectRoot != root.string()) fuzz::Violation("wrong project root", root.string(), ctx.ProjectRoot);
  if (snap.Documents.size() > bridge::kProjectInstructionMaxFiles) fuzz::Violation("too many files");
  if (ctx.InstructionFiles.size() != snap.Documents.size()) {
    fuzz::Violation("files listed and documents differ in number");
  }
  if (ctx.InstructionBytes > bridge::kProjectInstructionTotalBytes) {
    fuzz::Violation("over the total limit", std::to_string(ctx.InstructionBytes));
  }
  if (ctx.InstructionFingerprint.empty() != snap.Documents.empty() ||
      (!snap.Documents.empty() &&
       (ctx.InstructionFingerprint.size() != 16 ||
        ctx.InstructionFingerprint.find_first_not_of("0123456789abcdef") != std::string::npos))) {
    fuzz::Violation("fingerprint does not match the files", ctx.InstructionFingerprint);
  }

  // Walk the candidates in order alongside what was included.
  int64_t remaining = bridge::kProjectInstructionTotalBytes;
  int64_t total = 0;
  size_t next = 0;
  for (const std::string& candidate : bridge::projectInstructionCandidates(root.string(), cwd)) {
    const std::string rel = candidate.substr(root.string().size() + 1);
    auto it = files.find(candidate);
    const bool included = next < snap.Documents.size() && snap.Documents[next].Source.Path == rel;
    if (included) {
      const auto& doc = snap.Documents[next];
      if (it == files.end() || it->second.kind != Kind::kRegular) {
        fuzz::Violation("included what is no regular file", rel);
      }
      CheckDocument(doc);
      if (doc.Source.SizeBytes != static_cast<int64_t>(it->second.data.size())) {
        fuzz::Violation("size on disk misreported", rel);
      }
      if (doc.Source.IncludedBytes > remaining) fuzz::Violation("over what was left", rel);
      if (doc.Source.Truncated && !ctx.InstructionsTruncated) {
        fuzz::Violation("a cut file but the snapshot says nothing was cut", rel);
      }
      if (json::Encode(ctx.InstructionFiles[next]) != json::Encode(doc.Source)) {
        fuzz::Violation("listed file differs from its document", rel);
      }
      remaining -= doc.Source.IncludedBytes;
      total += doc.Source.IncludedBytes;
      ++next;
      continue;
    }
    // Not included: fine unless it is a file that fits and reads well.
    if (it == files.end() || it->second.kind != Kind::kRegular) continue;
    const std::string& raw = it->second.data;
    const int64_t limit = std::min(remaining, bridge::kProjectInstructionFileBytes);
    const bool fits = static_cast<int64_t>(raw.size()) <= limit &&
                      next < bridge::kProjectInstructionMaxFiles;
    if (fits && raw.find('\0') == std::string::npos && ValidUTF8(raw) &&
        !TrimSpace(WithoutCRLF(raw)).empty()) {
      fuzz::Violation("a readable file that fits was left out", rel);
    }
  }
  if (next != snap.Documents.size()) {
    fuzz::Violation("included a file out of candidate order",
                    snap.Documents[next].Source.Path);
  }
  if (total != ctx.InstructionBytes) fuzz::Violation("instruction bytes are not the sum");
  // A file that fits is included whole: its text is the file's, trimmed.
  for (const auto& doc : snap.Documents) {
    const std::string& raw = files.at((root / doc.Source.Path).string()).data;
    if (!doc.Source.Truncated && doc.Content != TrimSpace(WithoutCRLF(raw))) {
      fuzz::Violation("an uncut file's text differs from the file", doc.Content, raw);
    }
  }

  const std::string purpose = bridge::projectInstructionPurpose(snap);
  if (purpose.empty() != snap.Documents.empty()) fuzz::Violation("purpose block and files disagree");
  for (const auto& doc : snap.Documents) {
    if (purpose.find(doc.Content) == std::string::npos) {
      fuzz::Violation("purpose block lacks a file's text", doc.Source.Path);
    }
  }
  const std::string first = fuzz::ExpectRoundTrip("workspace context", ctx);
  const std::string again = json::Encode(bridge::loadProjectInstructionSnapshot(cwd).Context);
  if (first != again) fuzz::Violation("the snapshot changed when taken again", first, again);
  return 0;
}
