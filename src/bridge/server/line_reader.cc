/*
 * Cuts lines out of one buffer in which the unread bytes are those from start_ up to end_. Space
 * and Commit add bytes at the end, while Next and Rest consume from the front without copying. The
 * views they return point into the buffer, so finish with them before calling Space or Release.
 */
#include "bridge/server/line_reader.h"

#include <algorithm>
#include <cstring>

namespace dovrin::bridge {

namespace {
std::string_view dropCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}
}  // namespace

LineReader::LineReader(size_t initial, size_t max_line)
    : initial_(initial), max_line_(max_line) {}

std::optional<std::string_view> LineReader::Next() {
  if (start_ == end_) return std::nullopt;
  auto* nl = static_cast<char*>(std::memchr(buf_.data() + start_, '\n', end_ - start_));
  if (nl == nullptr) return std::nullopt;
  size_t len = static_cast<size_t>(nl - (buf_.data() + start_));
  std::string_view line(buf_.data() + start_, len);
  // Steps over the "\n" too: "ab\r\n" at 0 gives len 3, start_ 4 and the line "ab".
  start_ += len + 1;
  return dropCR(line);
}

std::span<char> LineReader::Space() {
  if (start_ == end_) {
    start_ = end_ = 0;
    // A long line is read: the buffer it took goes back to its first size
    // (or a released one comes back).
    if (buf_.size() != initial_) std::vector<char>(initial_).swap(buf_);
  } else if (start_ > 0 && end_ == buf_.size()) {
    // With 8 bytes and start_ 3, five move down and three come free, so the growth below is
    // skipped.
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ == buf_.size()) {
    if (buf_.size() >= max_line_) return {};
    buf_.resize(std::min(buf_.size() * 2, max_line_));
  }
  return std::span<char>(buf_.data() + end_, buf_.size() - end_);
}

void LineReader::Commit(size_t n) { end_ += n; }

size_t LineReader::Release() {
  if (start_ != end_) return buf_.size();
  start_ = end_ = 0;
  // Swapping frees the storage; clear() would keep the capacity.
  std::vector<char>().swap(buf_);
  return 0;
}

std::optional<std::string_view> LineReader::Rest() {
  if (end_ == start_) return std::nullopt;
  std::string_view line(buf_.data() + start_, end_ - start_);
  start_ = end_;
  return dropCR(line);
}

}  // namespace dovrin::bridge
