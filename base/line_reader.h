#pragma once

// Lines out of bytes that arrive in pieces: the framing under an event stream's "data:" lines
// and under newline-delimited JSON. What a line means, how long one may be and what follows a
// line that is too long are each reader's own rules.
//
//   LineReader lines;
//   lines.feed(chunk);
//   while (auto line = lines.next_line()) ...
//   if (lines.unfinished() > limit) ...   // no line end in sight

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brenvik {

class LineReader {
 public:
  // `long_line_room`: once an unfinished line passes a megabyte, room for a line of this many
  // bytes is made at once instead of growing the buffer step by step (0: never).
  explicit LineReader(size_t long_line_room = 0) : m_long_line_room(long_line_room) {}

  // Adds the next bytes. Bytes already taken as lines are dropped once they are the larger half
  // of the buffer, so that each byte moves a bounded number of times.
  void feed(std::string_view bytes);
  // The same; the bytes become the buffer as they are when nothing is left over.
  void feed_owned(std::string&& bytes);

  // The next whole line, without its "\n" and a "\r" before it; valid until the next call of any
  // member. Nothing when no line end is buffered. Each byte is scanned for a line end once.
  std::optional<std::string_view> next_line();

  // The bytes of the unfinished line (after the last line end).
  size_t unfinished() const { return m_buffer.size() - m_start; }

  // Drops everything buffered and gives its memory back.
  void clear();

 private:
  size_t m_long_line_room;
  std::string m_buffer;
  size_t m_start = 0;    // first byte not taken as a line
  size_t m_scanned = 0;  // bytes before this hold no line end after m_start
};

// What follows "data:" on an event-stream line, as it is (a space after the colon included); none
// for any other line.
std::optional<std::string_view> event_stream_data(std::string_view line);

}  // namespace brenvik
