#pragma once

// A ZIP archive read from bytes in memory, with every entry read against an allowance that all
// reads of one document share, so that no archive can expand beyond it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"

typedef struct zip zip_t;

namespace brenvik {

// What one document may decompress in total, and what one entry may declare.
inline constexpr uint64_t kArchiveAllowance = 209715200;
inline constexpr uint64_t kMaxEntrySize = 209715200;
inline constexpr int kArchiveAllowanceMb = 200;

class ZipArchive {
 public:
  // Nothing when the bytes are not a ZIP archive. The bytes must outlive the archive.
  static std::optional<ZipArchive> open(std::string_view bytes);

  ZipArchive(ZipArchive&&) noexcept = default;
  ZipArchive& operator=(ZipArchive&&) noexcept = default;
  ~ZipArchive();

  // Every entry name that reads as text (UTF-8, or the legacy code page IBM 437), in archive
  // order.
  const std::vector<std::string>& names() const { return m_names; }

  // The index of the first entry of exactly that name.
  std::optional<uint64_t> find(std::string_view name) const;

  zip_t* handle() const { return m_zip.get(); }

 private:
  struct Closer {
    void operator()(zip_t* zip) const;
  };
  explicit ZipArchive(zip_t* zip);

  std::unique_ptr<zip_t, Closer> m_zip;
  std::vector<std::string> m_names;
  std::unordered_map<std::string, uint64_t> m_index;
};

// The entry's text (UTF-8 with replacement, a leading byte-order mark dropped). Reads no more
// than `allowance` plus one byte and lowers `allowance` by what was read. An entry that cannot
// be found fails with the kind NotFound.
Result<std::string> read_zip_entry_text(const ZipArchive& archive, std::string_view name,
                                        uint64_t& allowance);

// The same for the entry at `index`, which messages call `name`.
Result<std::string> read_zip_entry_text(const ZipArchive& archive, uint64_t index,
                                        std::string_view name, uint64_t& allowance);

// "The file is not a valid {kind}: it could not be opened as a zip archive."
Error not_a_zip_archive(std::string_view kind);

}  // namespace brenvik
