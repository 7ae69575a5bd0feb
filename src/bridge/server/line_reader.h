// LineReader: cuts a client's byte stream into request lines.
//
// A line ends at "\n" and a "\r" right before it is dropped; at the end of the
// stream a last line without "\n" still counts. The buffer starts small and
// doubles while one line does not fit, up to max_line bytes; a line that fills
// all of it without its "\n" is too long, and reading stops. Once every line
// of a grown buffer is read, the buffer goes back to its first size; Release
// lets go of it between reads.
//
//   LineReader lines(64 << 10, 8 << 20);
//   for (;;) {
//     while (auto line = lines.Next()) handle(*line);
//     std::span<char> space = lines.Space();
//     if (space.empty()) break;                   // line too long
//     ssize_t n = ::recv(fd, space.data(), space.size(), 0);
//     if (n <= 0) { if (auto last = lines.Rest()) handle(*last); break; }
//     lines.Commit(static_cast<size_t>(n));
//   }
//
// Holds no descriptor and does no I/O. Not thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace dovrin::bridge {

class LineReader {
 public:
  // initial must be at least 1 and at most max_line.
  LineReader(size_t initial, size_t max_line);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next complete line, without "\n" and a "\r" before it; none when the
  // buffer holds no "\n". The view stays valid until the next Space call.
  std::optional<std::string_view> Next();
  // Where the next bytes go: the free end of the buffer, after moving the
  // unread part to the front or growing the buffer when it is full. Empty
  // when the unread part is max_line bytes without a "\n" (line too long).
  std::span<char> Space();
  // Takes n bytes written at the start of the last Space.
  void Commit(size_t n);
  // Lets go of the buffer when no unread byte is in it, so that a reader
  // waiting for input holds no memory; the next Space takes one again.
  // Returns the bytes the buffer still holds (0 once let go).
  size_t Release();
  // At the end of the stream: the unterminated last line, if it has bytes
  // (a "\r" at its end dropped). Valid until the next Space call.
  std::optional<std::string_view> Rest();

 private:
  const size_t initial_;
  const size_t max_line_;
  std::vector<char> buf_;
  size_t start_ = 0;  // first unread byte
  size_t end_ = 0;    // one past the last byte read
};

}  // namespace dovrin::bridge
