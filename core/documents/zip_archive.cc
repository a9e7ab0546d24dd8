/*
 * Wraps a libzip handle that is opened read-only over the caller's buffer. A name-to-index table
 * is built once, at construction. Entries are read as UTF-8 text against a byte allowance that the
 * caller shares across reads. The by-name read looks up the index and delegates to the by-index
 * read. That read checks the declared size, reads at most one byte beyond the allowance, charges
 * what it read and normalizes the text.
 */
#include "core/documents/zip_archive.h"

#include <zip.h>

#include <algorithm>

#include "base/utf8.h"

namespace brenvik {

void ZipArchive::Closer::operator()(zip_t* zip) const {
  // zip_discard closes the archive without writing any changes.
  zip_discard(zip);
}

ZipArchive::ZipArchive(zip_t* zip) : m_zip(zip) {
  zip_int64_t count = zip_get_num_entries(zip, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    // The default encoding guess reads a name that is not UTF-8 as IBM 437.
    const char* name = zip_get_name(zip, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    if (name == nullptr)
      continue;
    m_names.emplace_back(name);
    // emplace keeps the first index when names repeat, so find returns the first entry with a
    // given name.
    m_index.emplace(name, static_cast<uint64_t>(i));
  }
}

ZipArchive::~ZipArchive() = default;

std::optional<ZipArchive> ZipArchive::open(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // Flag 0 means libzip does not free the buffer, which is why the caller's bytes must outlive the
  // archive.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    zip_error_fini(&error);
    return std::nullopt;
  }
  zip_t* zip = zip_open_from_source(source, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (zip == nullptr) {
    // When opening fails, the source still belongs to us and is freed here; on success the archive
    // owns it.
    zip_source_free(source);
    return std::nullopt;
  }
  return ZipArchive(zip);
}

std::optional<uint64_t> ZipArchive::find(std::string_view name) const {
  // The name is copied into a std::string because the map's keys are std::string.
  auto found = m_index.find(std::string(name));
  if (found == m_index.end())
    return std::nullopt;
  return found->second;
}

Result<std::string> read_zip_entry_text(const ZipArchive& archive, std::string_view name,
                                        uint64_t& allowance) {
  auto index = archive.find(name);
  if (!index)
    return fail("The file is missing a part it needs (" + std::string(name) + ").",
                ErrorKind::NotFound);
  return read_zip_entry_text(archive, *index, name, allowance);
}

Result<std::string> read_zip_entry_text(const ZipArchive& archive, uint64_t index,
                                        std::string_view name, uint64_t& allowance) {
  auto failure = [&](bool missing, std::string message) {
    return fail(std::move(message), missing ? ErrorKind::NotFound : ErrorKind::InvalidInput);
  };
  zip_stat_t stat;
  zip_stat_init(&stat);
  // An entry whose size cannot be read is reported as missing.
  if (zip_stat_index(archive.handle(), index, 0, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0)
    return failure(true, "The file is missing a part it needs (" + std::string(name) + ").");
  if (stat.size > kMaxEntrySize)
    return failure(false,
                   "A part of the file (" + std::string(name) + ") is too large to read safely.");

  // An entry that cannot be opened (an unknown method, encryption) counts as missing.
  zip_file_t* file = zip_fopen_index(archive.handle(), index, 0);
  if (file == nullptr)
    return failure(true, "The file is missing a part it needs (" + std::string(name) + ").");
  // Reading one byte past the allowance is enough to detect an entry that would exceed it. With an
  // allowance of 10, at most 11 bytes are read, and reading 11 fails.
  uint64_t want = allowance + 1;
  std::string bytes;
  // The reservation is bounded by both the declared size and `want`, so a false declared size
  // cannot cause an oversized allocation.
  bytes.reserve(static_cast<size_t>(std::min<uint64_t>(stat.size, want)));
  bool damaged = false;
  char chunk[65536];
  while (bytes.size() < want) {
    uint64_t room = std::min<uint64_t>(sizeof chunk, want - bytes.size());
    zip_int64_t n = zip_fread(file, chunk, room);
    if (n < 0) {
      damaged = true;
      break;
    }
    // A read of zero bytes means the entry has ended.
    if (n == 0)
      break;
    bytes.append(chunk, static_cast<size_t>(n));
  }
  zip_fclose(file);
  if (damaged)
    return failure(
        false, "A part of the file (" + std::string(name) + ") is damaged and could not be read.");
  // The allowance is lowered only after a successful read, so any failure leaves it unchanged.
  if (bytes.size() > allowance)
    return failure(false, "The file expands to more than " + std::to_string(kArchiveAllowanceMb) +
                              " MB when opened, so it was not read.");
  allowance -= bytes.size();

  // Invalid UTF-8 is replaced, and the byte-order mark EF BB BF is then removed from the converted
  // text.
  std::string text = is_valid_utf8(bytes) ? std::move(bytes) : to_valid_utf8(bytes);
  if (text.starts_with("\xEF\xBB\xBF"))
    text.erase(0, 3);
  return text;
}

Error not_a_zip_archive(std::string_view kind) {
  return Error(
      "The file is not a valid " + std::string(kind) + ": it could not be opened as a zip archive.",
      ErrorKind::InvalidInput);
}

}  // namespace brenvik
