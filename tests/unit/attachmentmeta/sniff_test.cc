/*
 * Feeds short byte strings to the content sniffer and compares the MIME type it returns. One table
 * covers markup, documents, images, media, fonts, archives and the fallback split between text and
 * binary. Near misses sit beside the matches, so a rule that is too loose fails just as a missing
 * one does. A helper builds the input for MPEG audio, where a single header is not enough to
 * match.
 */
#include "attachmentmeta/sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace dovrin::attachmentmeta {
namespace {

using namespace std::string_literals;

// Bytes with a second copy of header placed at offset `at` (zero filled in
// between), as two consecutive MPEG audio frames look.
std::string twoFrames(const std::string& header, size_t at) {
  // Leaves 8 zero bytes after the second header. A 4-byte header with `at` 417 gives 429 bytes,
  // with headers at 0 and 417.
  std::string s(at + header.size() + 8, '\0');
  // Both calls replace as many bytes as they insert, so the length and the second offset do not
  // shift. `at` must be at least header.size(), or the copies would overlap.
  s.replace(0, header.size(), header);
  s.replace(at, header.size(), header);
  return s;
}

// The MPEG offsets follow from the header: 144 * 128000 / 44100 = 417.96, cut to 417, and 72 *
// 80000 / 22050 = 261.2, cut to 261. With the second header at 416, one byte early, the input must
// not match.
TEST(Sniff, Signatures) {
  const std::string kText = "text/plain; charset=utf-8";
  // NUL, 0x0B and 0x1F make the input binary. Tab, line feed, carriage return, form feed and
  // escape do not: the "ascii" row holds those five and stays text.
  const std::string kOctet = "application/octet-stream";
  struct Case {
    const char* what;
    // Some literals are split in two because a hex escape takes in each hex digit that follows:
    // \x00 directly before "AVI" would swallow the A.
    std::string head;
    std::string want;
  } cases[] = {
      // Markup: leading white space skipped, tag names in any case, and the
      // tag must end with a space or ">".
      {"doctype", "<!DOCTYPE HTML PUBLIC>"s, "text/html"},
      {"doctype lower", "\n\t <!doctype html>"s, "text/html"},
      {"html tag", "<html lang=en>"s, "text/html"},
      {"p tag", "<p>hello</p>"s, "text/html"},
      {"comment", "<!-- note -->"s, "text/html"},
      {"b tag", "<B>bold"s, "text/html"},
      {"unknown tag", "<bo>x"s, kText},
      {"tag without end", "<HTMLX>"s, kText},
      {"tag cut off", "<html"s, kText},
      {"xml", "  <?xml version=\"1.0\"?>"s, "text/xml"},
      {"xml case", "<?XML version"s, kText},
      // Documents.
      {"pdf", "%PDF-1.7\n\x00\x01"s, "application/pdf"},
      {"pdf not at start", " %PDF-1.7"s, kText},
      {"postscript", "%!PS-Adobe-3.0\n"s, "application/postscript"},
      // Byte-order marks need four bytes.
      {"utf-16be bom", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xEF\xBB\xBFhi"s, "text/plain; charset=utf-8"},
      {"short bom", "\xFE\xFF"s, "text/plain"},
      // Images.
      {"icon", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"cursor", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
      {"bmp", "BM\x36\x00\x00\x00"s, "image/bmp"},
      {"gif87", "GIF87a\x01\x00"s, "image/gif"},
      {"gif89", "GIF89a\x01\x00"s, "image/gif"},
      {"webp", "RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"png", "\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
      // Audio and video.
      {"aiff",
       "FORM\x00\x00\x10\x00"
       "AIFFCOMM"s,
       "audio/aiff"},
      {"id3", "ID3\x03\x00\x00"s, "audio/mpeg"},
      {"ogg", "OggS\x00\x02\x00"s, "application/ogg"},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"avi",
       "RIFF\x10\x00\x00\x00"
       "AVI LIST"s,
       "video/avi"},
      {"wave", "RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"mp4 major brand",
       "\x00\x00\x00\x14"
       "ftypmp42\x00\x00\x00\x00isom"s,
       "video/mp4"},
      {"mp4 compatible brand",
       "\x00\x00\x00\x18"
       "ftypisom\x00\x00\x02\x00"
       "avc1mp41"s,
       "video/mp4"},
      {"ftyp without mp4 brand",
       "\x00\x00\x00\x14"
       "ftypqt  \x00\x00\x00\x00qt  "s,
       kOctet},
      {"ftyp with odd box size",
       "\x00\x00\x00\x13"
       "ftypmp42\x00\x00\x00\x00isom"s,
       kOctet},
      {"webm", "\x1A\x45\xDF\xA3\x01\x00\x00\x00\x00\x00\x00\x1F\x42\x82\x84webm\x42\x87\x81\x02"s,
       "video/webm"},
      {"matroska", "\x1A\x45\xDF\xA3\x01\x00\x00\x00\x00\x00\x00\x1F\x42\x82\x88matroska"s, kOctet},
      // MPEG-1 layer III, 128 kbit/s, 44.1 kHz: frames of 417 bytes.
      {"mp3 mpeg-1", twoFrames("\xFF\xFB\x90\x00"s, 417), "audio/mpeg"},
      {"mp3 mpeg-1 misplaced", twoFrames("\xFF\xFB\x90\x00"s, 416), kOctet},
      // MPEG-2 layer III, 80 kbit/s, 22.05 kHz: frames of 261 bytes.
      {"mp3 mpeg-2", twoFrames("\xFF\xF3\x90\x00"s, 261), "audio/mpeg"},
      {"mp3 single header", "\xFF\xFB\x90\x00\x00\x00"s, kOctet},
      // Fonts.
      {"eot", std::string(34, '\0') + "LP\x01\x00"s, "application/vnd.ms-fontobject"},
      {"ttf", "\x00\x01\x00\x00\x00\x10"s, "font/ttf"},
      {"otf", "OTTO\x00\x0B"s, "font/otf"},
      {"ttc", "ttcf\x00\x01\x00\x00"s, "font/collection"},
      {"woff", "wOFF\x00\x01\x00\x00"s, "font/woff"},
      {"woff2", "wOF2\x00\x01\x00\x00"s, "font/woff2"},
      // Archives.
      {"gzip", "\x1F\x8B\x08\x00\x00\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"rar", "Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
      // Text versus binary.
      {"ascii", "hello world\r\n\tindented\f\x1B[0m"s, kText},
      {"utf-8", "h\xC3\xA9llo \xE2\x9C\x93"s, kText},
      {"latin-1", "h\xE9llo"s, "text/plain"},
      {"nul byte", "abc\x00"s, kOctet},
      {"vertical tab", "abc\x0B"s, kOctet},
      {"unit separator", "abc\x1F"s, kOctet},
      // Only the first 512 bytes count, and a character cut by that limit is
      // still UTF-8.
      {"binary after window", std::string(512, 'a') + "\x00"s, kText},
      {"cut character", std::string(511, 'a') + "\xC3\xA9"s, kText},
  };
  for (const Case& c : cases) {
    // In the "cut character" row the window ends after \xC3, the first half of a two-byte
    // character, which is incomplete but not wrong. In the row before it the NUL is byte 513 and
    // is not looked at.
    EXPECT_EQ(sniffContentType(c.head), c.want) << c.what;
  }
}

}  // namespace
}  // namespace dovrin::attachmentmeta
