#include "attachmentmeta/sniff.h"

#include <array>
#include <cstdint>

namespace dovrin::attachmentmeta {
namespace {

using namespace std::string_view_literals;

uint8_t byteAt(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

// 0x09 0x0A 0x0C 0x0D 0x20: skipped before markup.
bool isWhitespaceByte(uint8_t b) {
  return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20;
}

// Control bytes that never occur in text (tab, line breaks, form feed and
// escape are allowed).
bool isBinaryDataByte(uint8_t b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

// A byte pattern with a mask: input byte & mask must equal the pattern byte.
// An empty mask means every byte must match exactly.
struct Signature {
  std::string_view pattern;
  std::string_view mask;
  const char* type;
};

bool matches(std::string_view in, const Signature& sig) {
  if (in.size() < sig.pattern.size()) return false;
  for (size_t i = 0; i < sig.pattern.size(); ++i) {
    uint8_t m = sig.mask.empty() ? 0xFF : byteAt(sig.mask, i);
    if ((byteAt(in, i) & m) != byteAt(sig.pattern, i)) return false;
  }
  return true;
}

template <size_t N>
const char* firstMatch(std::string_view in, const std::array<Signature, N>& table) {
  for (const Signature& sig : table) {
    if (matches(in, sig)) return sig.type;
  }
  return nullptr;
}

std::string_view skipWhitespace(std::string_view in) {
  size_t i = 0;
  while (i < in.size() && isWhitespaceByte(byteAt(in, i))) ++i;
  return in.substr(i);
}

// HTML openers, matched after leading white space, without regard to the case
// of ASCII letters, and only when followed by a space or ">".
constexpr std::array<std::string_view, 17> kHTMLTags = {"<!DOCTYPE HTML",
                                                        "<HTML",
                                                        "<HEAD",
                                                        "<SCRIPT",
                                                        "<IFRAME",
                                                        "<H1",
                                                        "<DIV",
                                                        "<FONT",
                                                        "<TABLE",
                                                        "<A",
                                                        "<STYLE",
                                                        "<TITLE",
                                                        "<B",
                                                        "<BODY",
                                                        "<BR",
                                                        "<P",
                                                        "<!--"};

bool isHTML(std::string_view in) {
  in = skipWhitespace(in);
  for (std::string_view tag : kHTMLTags) {
    if (in.size() < tag.size() + 1) continue;
    bool ok = true;
    for (size_t i = 0; i < tag.size() && ok; ++i) {
      uint8_t b = byteAt(in, i);
      uint8_t p = byteAt(tag, i);
      // Clearing bit 5 folds lower-case ASCII letters onto upper case.
      if (p >= 'A' && p <= 'Z') b &= 0xDF;
      ok = b == p;
    }
    uint8_t end = byteAt(in, tag.size());
    if (ok && (end == 0x20 || end == 0x3E)) return true;
  }
  return false;
}

bool isXML(std::string_view in) { return skipWhitespace(in).starts_with("<?xml"sv); }

constexpr std::array<Signature, 5> kDocumentSignatures = {{
    {"%PDF-"sv, ""sv, "application/pdf"},
    {"%!PS-Adobe-"sv, ""sv, "application/postscript"},
    // Byte-order marks; the resource must hold at least four bytes.
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"},
}};

constexpr std::array<Signature, 8> kImageSignatures = {{
    {"\x00\x00\x01\x00"sv, ""sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, ""sv, "image/x-icon"},
    {"BM"sv, ""sv, "image/bmp"},
    {"GIF87a"sv, ""sv, "image/gif"},
    {"GIF89a"sv, ""sv, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "image/webp"},
    {"\x89PNG\r\n\x1A\n"sv, ""sv, "image/png"},
    {"\xFF\xD8\xFF"sv, ""sv, "image/jpeg"},
}};

constexpr std::array<Signature, 6> kAudioVideoSignatures = {{
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {"ID3"sv, ""sv, "audio/mpeg"},
    {"OggS\x00"sv, ""sv, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, ""sv, "audio/midi"},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/wave"},
}};

constexpr std::string_view kEOTPattern =
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv;
constexpr std::string_view kEOTMask =
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv;
static_assert(kEOTPattern.size() == 36 && kEOTMask.size() == 36);

constexpr std::array<Signature, 6> kFontSignatures = {{
    {kEOTPattern, kEOTMask, "application/vnd.ms-fontobject"},
    {"\x00\x01\x00\x00"sv, ""sv, "font/ttf"},
    {"OTTO"sv, ""sv, "font/otf"},
    {"ttcf"sv, ""sv, "font/collection"},
    {"wOFF"sv, ""sv, "font/woff"},
    {"wOF2"sv, ""sv, "font/woff2"},
}};

constexpr std::array<Signature, 3> kArchiveSignatures = {{
    {"\x1F\x8B\x08"sv, ""sv, "application/x-gzip"},
    {"PK\x03\x04"sv, ""sv, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, ""sv, "application/x-rar-compressed"},
}};

uint32_t bigEndian32(std::string_view s, size_t i) {
  return (uint32_t{byteAt(s, i)} << 24) | (uint32_t{byteAt(s, i + 1)} << 16) |
         (uint32_t{byteAt(s, i + 2)} << 8) | uint32_t{byteAt(s, i + 3)};
}

// An ISO base media file whose "ftyp" box names an "mp4" brand, as major brand
// or among the compatible brands.
bool isMP4(std::string_view in) {
  if (in.size() < 12) return false;
  uint32_t boxSize = bigEndian32(in, 0);
  if (in.size() < boxSize || boxSize % 4 != 0) return false;
  if (in.substr(4, 4) != "ftyp"sv) return false;
  if (in.substr(8, 3) == "mp4"sv) return true;
  // Compatible brands start after the minor version, four bytes each.
  for (size_t at = 16; at < boxSize; at += 4) {
    if (in.substr(at, 3) == "mp4"sv) return true;
  }
  return false;
}

// The length of an EBML variable-size integer, from the leading zero bits of
// its first byte.
size_t vintLength(uint8_t first) {
  size_t n = 1;
  for (uint8_t mask = 0x80; n < 8 && (first & mask) == 0; mask >>= 1) ++n;
  return n;
}

// An EBML stream whose header carries the DocType "webm" near the start.
bool isWebM(std::string_view in) {
  if (in.size() < 4 || in.substr(0, 4) != "\x1A\x45\xDF\xA3"sv) return false;
  for (size_t at = 4; at + 1 < in.size() && at < 38; ++at) {
    if (byteAt(in, at) != 0x42 || byteAt(in, at + 1) != 0x82) continue;
    size_t pos = at + 2;  // the DocType element's size field
    if (pos >= in.size()) return false;
    pos += vintLength(byteAt(in, pos));
    if (pos + 4 > in.size()) return false;
    if (in.substr(pos, 4) == "webm"sv) return true;
  }
  return false;
}

// A plausible MPEG audio layer III frame header at offset s.
bool isMP3Header(std::string_view in, size_t s) {
  if (in.size() < s + 4) return false;
  // Eleven set sync bits.
  if (byteAt(in, s) != 0xFF || (byteAt(in, s + 1) & 0xE0) != 0xE0) return false;
  uint8_t version = (byteAt(in, s + 1) & 0x18) >> 3;  // 0: 2.5, 1: reserved, 2: 2, 3: 1
  uint8_t layer = (byteAt(in, s + 1) & 0x06) >> 1;    // 1: layer III
  uint8_t bitrate = (byteAt(in, s + 2) & 0xF0) >> 4;
  uint8_t rate = (byteAt(in, s + 2) & 0x0C) >> 2;
  return version != 1 && layer == 1 && bitrate != 0 && bitrate != 15 && rate != 3;
}

// Byte length of the layer III frame whose valid header is at offset s.
size_t mp3FrameSize(std::string_view in, size_t s) {
  static constexpr std::array<uint32_t, 15> kMPEG1Rates = {0,      32000,  40000,  48000,  56000,
                                                           64000,  80000,  96000,  112000, 128000,
                                                           160000, 192000, 224000, 256000, 320000};
  static constexpr std::array<uint32_t, 15> kMPEG2Rates = {0,     8000,   16000,  24000,  32000,
                                                           40000, 48000,  56000,  64000,  80000,
                                                           96000, 112000, 128000, 144000, 160000};
  static constexpr std::array<uint32_t, 3> kMPEG1Freq = {44100, 48000, 32000};
  uint8_t version = (byteAt(in, s + 1) & 0x18) >> 3;
  uint8_t bitrateIndex = (byteAt(in, s + 2) & 0xF0) >> 4;
  uint8_t rateIndex = (byteAt(in, s + 2) & 0x0C) >> 2;
  uint32_t pad = (byteAt(in, s + 2) & 0x02) >> 1;
  bool mpeg1 = version == 3;
  uint32_t bitrate = mpeg1 ? kMPEG1Rates[bitrateIndex] : kMPEG2Rates[bitrateIndex];
  // MPEG-2 halves the sampling rate of MPEG-1, MPEG-2.5 quarters it.
  uint32_t freq = kMPEG1Freq[rateIndex] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
  uint32_t scale = mpeg1 ? 144 : 72;
  return bitrate * scale / freq + pad;
}

// Raw MPEG audio without an ID3 tag: two consecutive frame headers.
bool isMP3WithoutID3(std::string_view in) {
  if (!isMP3Header(in, 0)) return false;
  size_t skip = mp3FrameSize(in, 0);
  if (skip < 4 || skip > in.size()) return false;
  return isMP3Header(in, skip);
}

const char* audioVideoType(std::string_view in) {
  if (const char* t = firstMatch(in, kAudioVideoSignatures)) return t;
  if (isMP4(in)) return "video/mp4";
  if (isWebM(in)) return "video/webm";
  if (isMP3WithoutID3(in)) return "audio/mpeg";
  return nullptr;
}

// Valid UTF-8, except that a sequence cut short by the end is accepted: the
// sniffed bytes may stop in the middle of a character.
bool looksUTF8(std::string_view in) {
  size_t i = 0;
  while (i < in.size()) {
    uint8_t c = byteAt(in, i);
    size_t n;
    uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    for (size_t k = 1; k < n; ++k) {
      if (i + k >= in.size()) return true;  // truncated by the sniffing window
      uint8_t b = byteAt(in, i + k);
      if (k == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

std::string sniffContentType(std::string_view head) {
  if (head.size() > kSniffLen) head = head.substr(0, kSniffLen);
  if (isHTML(head)) return "text/html";
  if (isXML(head)) return "text/xml";
  if (const char* t = firstMatch(head, kDocumentSignatures)) return t;
  if (const char* t = firstMatch(head, kImageSignatures)) return t;
  if (const char* t = audioVideoType(head)) return t;
  if (const char* t = firstMatch(head, kFontSignatures)) return t;
  if (const char* t = firstMatch(head, kArchiveSignatures)) return t;
  for (char c : head) {
    if (isBinaryDataByte(static_cast<uint8_t>(c))) return "application/octet-stream";
  }
  return looksUTF8(head) ? "text/plain; charset=utf-8" : "text/plain";
}

}  // namespace dovrin::attachmentmeta
