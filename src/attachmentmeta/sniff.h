// Content sniffing: the MIME type of a resource judged from its first bytes,
// following the WHATWG MIME Sniffing Standard's rules for a resource whose
// type is unknown (scriptable types allowed).
//
//   sniffContentType("%PDF-1.7\n...");        // "application/pdf"
//   sniffContentType("plain words\n");        // "text/plain; charset=utf-8"
//   sniffContentType(std::string("\0\1", 2)); // "application/octet-stream"
//
// Pure function; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dovrin::attachmentmeta {

// How many leading bytes of a resource the sniffer looks at.
inline constexpr size_t kSniffLen = 512;

// The MIME type that the first kSniffLen bytes of head indicate (later bytes
// are ignored). In order: HTML and XML markup, PDF, PostScript, byte-order
// marks, images, audio and video, fonts, archives; otherwise "text/plain" when
// no binary data byte occurs and "application/octet-stream" when one does.
// Text types carry a charset only when the bytes establish it (a byte-order
// mark, or plain text that is valid UTF-8).
std::string sniffContentType(std::string_view head);

}  // namespace dovrin::attachmentmeta
