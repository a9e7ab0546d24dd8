/*
 * Buffers bytes that arrive in pieces and hands out whole lines as views into the buffer. m_start
 * marks the first byte not yet returned and m_scanned how far the buffer was already searched for
 * '\n', so no byte is searched twice. feed compacts the buffer once consumed bytes reach half of
 * it, which moves bytes under earlier views.
 */
#include "base/line_reader.h"

#include <algorithm>
#include <cstring>

namespace brenvik {

namespace {

// An unfinished line longer than this gets room for the longest allowed line at once.
constexpr size_t kLongLine = size_t{1} << 20;

}  // namespace

void LineReader::feed_owned(std::string&& bytes) {
  // Everything was consumed, so the new string can become the buffer without a copy; leftover
  // bytes must stay in front, so otherwise the bytes are appended.
  if (m_start == m_buffer.size()) {
    m_buffer = std::move(bytes);
    m_start = 0;
    m_scanned = 0;
    return;
  }
  feed(std::string_view(bytes));
}

void LineReader::feed(std::string_view bytes) {
  // E.g. 100 bytes with m_start 60: the 60 consumed bytes are erased and m_scanned moves down by
  // the same 60.
  if (m_start > 0 && m_start >= m_buffer.size() / 2) {
    m_buffer.erase(0, m_start);
    m_scanned -= m_start;
    m_start = 0;
  }
  const size_t unfinished = m_buffer.size() - m_start + bytes.size();
  // Reserves only when this append would reallocate anyway.
  if (m_long_line_room > 0 && unfinished > kLongLine &&
      m_buffer.size() + bytes.size() > m_buffer.capacity()) {
    // Only the pages written are ever touched.
    m_buffer.reserve(m_start + m_long_line_room + bytes.size());
  }
  m_buffer.append(bytes);
}

std::optional<std::string_view> LineReader::next_line() {
  const size_t from = std::max(m_start, m_scanned);
  const char* base = m_buffer.data();
  const void* found =
      from < m_buffer.size() ? std::memchr(base + from, '\n', m_buffer.size() - from) : nullptr;
  if (found == nullptr) {
    // No line end up to the buffer's end, so the next search starts at bytes fed later.
    m_scanned = m_buffer.size();
    return std::nullopt;
  }
  const size_t end = static_cast<size_t>(static_cast<const char*>(found) - base);
  std::string_view line(base + m_start, end - m_start);
  m_start = end + 1;
  m_scanned = end + 1;
  if (line.ends_with('\r'))
    line.remove_suffix(1);
  return line;
}

void LineReader::clear() {
  m_buffer = std::string();
  m_start = 0;
  m_scanned = 0;
}

std::optional<std::string_view> event_stream_data(std::string_view line) {
  // The prefix is matched case-sensitively at the very start of the line.
  if (!line.starts_with("data:"))
    return std::nullopt;
  return line.substr(5);
}

}  // namespace brenvik
