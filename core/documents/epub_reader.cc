/*
 * Reads an EPUB's pages into one text. read_epub opens the archive, and spine_pages follows
 * META-INF/container.xml to the package, which gives the manifest of items by id, the spine's
 * order of ids and the first non-empty title. Spine pages are located through PageFinder and
 * converted with html_to_text, with a blank line after each. When the spine yields none, every
 * .htm, .html or .xhtml entry is read in sorted name order instead, with a note and no title.
 * Every read is given the same allowance variable.
 */
#include <algorithm>
#include <unordered_map>

#include "base/ascii.h"
#include "base/hex.h"
#include "base/utf8.h"
#include "core/documents/docx_epub.h"
#include "core/documents/html_text.h"
#include "core/documents/text_measures.h"
#include "core/documents/xml_scanner.h"

namespace brenvik {
namespace {

constexpr std::string_view kFallbackNote =
    "The epub's table of contents could not be read, so its pages were taken in file name order "
    "and may be out of order";

struct ManifestItem {
  std::string href;
  std::string media_type;
};

// The package's pages in spine order, looked up one at a time as each is read: a long package
// folder repeated in every manifest item or spine entry would cost memory out of all
// proportion to the file.
struct SpinePages {
  std::string folder;
  std::unordered_map<std::string, ManifestItem> manifest;
  std::vector<const ManifestItem*> pages;  // into manifest
};

// The package path named by META-INF/container.xml.
std::optional<std::string> package_path(const ZipArchive& archive, uint64_t& allowance) {
  auto container = read_zip_entry_text(archive, "META-INF/container.xml", allowance);
  if (!container)
    return std::nullopt;
  std::optional<std::string> path;
  scan_xml(*container, [&](const XmlEvent& event) {
    // Only the first rootfile with a full-path is used; a container that cannot be read gives
    // nothing, which leads to the file name fallback.
    if (event.type != XmlEvent::Type::start || event.name != "rootfile" || path)
      return;
    if (auto full_path = xml_attribute(event.attributes, "full-path"))
      path = std::string(*full_path);
  });
  return path;
}

// The spine's pages in order, and the package's title; no pages when the package cannot be
// read or names none.
void spine_pages(const ZipArchive& archive, uint64_t& allowance, std::optional<std::string>& title,
                 SpinePages& out) {
  auto path = package_path(archive, allowance);
  if (!path)
    return;
  auto package = read_zip_entry_text(archive, *path, allowance);
  if (!package)
    return;
  size_t slash = path->rfind('/');
  // For "OEBPS/content.opf" the folder is "OEBPS"; a package at the archive's root has an empty
  // folder.
  out.folder = slash == std::string::npos ? std::string() : path->substr(0, slash);

  std::unordered_map<std::string, ManifestItem>& manifest = out.manifest;
  std::vector<std::string> spine;
  bool in_title = false;
  scan_xml(*package, [&](const XmlEvent& event) {
    using Type = XmlEvent::Type;
    if (event.type == Type::start && event.name == "item") {
      auto id = xml_attribute(event.attributes, "id");
      auto href = xml_attribute(event.attributes, "href");
      if (id && href) {
        auto media = xml_attribute(event.attributes, "media-type");
        // A repeated id keeps its last item.
        manifest[std::string(*id)] = {std::string(*href),
                                      media ? std::string(*media) : std::string()};
      }
    } else if (event.type == Type::start && event.name == "itemref") {
      if (auto idref = xml_attribute(event.attributes, "idref"))
        spine.emplace_back(*idref);
    } else if (event.type == Type::start && event.name == "title") {
      // Only the first title element counts; in_title stays set past whitespace-only text until
      // some non-empty text or the element's end.
      if (!event.self_closing && !title)
        in_title = true;
    } else if (event.type == Type::text && in_title) {
      std::string text = collapse_whitespace(event.text);
      if (!text.empty()) {
        title = std::move(text);
        in_title = false;
      }
    } else if (event.type == Type::end && event.name == "title") {
      in_title = false;
    }
  });

  // Ids the manifest lacks are skipped, and a repeated idref reads its page twice; an
  // "application/xhtml+xml" item is kept and an "image/png" one is not.
  for (const std::string& id : spine) {
    auto item = manifest.find(id);
    if (item == manifest.end())
      continue;
    const std::string& media = item->second.media_type;
    if (media.empty() || media.find("html") != std::string::npos)
      out.pages.push_back(&item->second);
  }
}

bool is_page_name(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos)
    return false;
  // The extension after the last dot, ASCII case ignored: "ch1.XHTML" counts, "notes" does not.
  std::string ext = ascii_lower(name.substr(dot + 1));
  return ext == "htm" || ext == "html" || ext == "xhtml";
}

// The href without its fragment, percent-decoded, as UTF-8 with replacement.
std::string decode_href(std::string_view href) {
  href = href.substr(0, href.find('#'));
  std::string raw;
  raw.reserve(href.size());
  for (size_t i = 0; i < href.size(); ++i) {
    // Both hex digits must lie inside the href, so "a%2" keeps its "%" as it is;
    // "ch%201.xhtml#top" gives "ch 1.xhtml".
    if (href[i] == '%' && i + 2 < href.size() && hex_digit(href[i + 1]) >= 0 &&
        hex_digit(href[i + 2]) >= 0) {
      raw += static_cast<char>(hex_digit(href[i + 1]) * 16 + hex_digit(href[i + 2]));
      i += 2;
      continue;
    }
    raw += href[i];
  }
  return to_valid_utf8(raw);
}

// Finds the entry that resolve_href(folder, href) names without building that path, whose
// folder part may be as long as a ZIP entry name allows. An entry's name and a resolved href
// are both keyed "k:rest": k is how many of the folder's segments the path begins with (as
// many as it can) and rest the segments after them, so a look-up costs the href's length.
class PageFinder {
 public:
  struct Entry {
    uint64_t index;
    const std::string* name;
  };

  // Names that give no key or cannot be found are left out, and of names sharing a key the first
  // is kept. The stored name pointers refer into the archive's names, so the finder must not
  // outlive the archive.
  PageFinder(const ZipArchive& archive, std::string_view folder) {
    for (std::string_view segment : split_path(folder))
      if (!segment.empty())
        m_folder.push_back(segment);
    for (const std::string& name : archive.names()) {
      auto key = entry_key(name);
      auto index = archive.find(name);
      if (key && index)
        m_entries.emplace(std::move(*key), Entry{*index, &name});
    }
  }

  std::optional<Entry> find(std::string_view href) const {
    std::string decoded = decode_href(href);
    size_t kept = m_folder.size();
    std::vector<std::string_view> rest;
    for (std::string_view segment : split_path(decoded)) {
      if (segment.empty() || segment == ".")
        continue;
      // ".." first undoes a segment of the href, then steps back out of the folder, and past the
      // root it is ignored, as in resolve_href.
      if (segment == "..") {
        if (!rest.empty())
          rest.pop_back();
        else if (kept > 0)
          --kept;
        continue;
      }
      rest.push_back(segment);
    }
    size_t first = 0;
    // Leading segments that re-enter the folder count as kept. With folder "OEBPS",
    // "../OEBPS/ch1.xhtml" first drops kept to 0 and then regains it, giving "1:ch1.xhtml", the
    // same key as the entry "OEBPS/ch1.xhtml".
    while (first < rest.size() && kept < m_folder.size() && rest[first] == m_folder[kept]) {
      ++first;
      ++kept;
    }
    std::string key = std::to_string(kept) + ':';
    for (size_t i = first; i < rest.size(); ++i) {
      if (i > first)
        key += '/';
      key += rest[i];
    }
    auto found = m_entries.find(key);
    if (found == m_entries.end())
      return std::nullopt;
    return found->second;
  }

 private:
  static std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> segments;
    size_t start = 0;
    while (true) {
      size_t end = path.find('/', start);
      if (end == std::string_view::npos) {
        segments.push_back(path.substr(start));
        return segments;
      }
      segments.push_back(path.substr(start, end - start));
      start = end + 1;
    }
  }

  // Nothing for a name with an empty segment, which no resolved path has.
  std::optional<std::string> entry_key(std::string_view name) const {
    if (name.empty())
      return "0:";
    if (name.front() == '/' || name.back() == '/' || name.find("//") != std::string_view::npos)
      return std::nullopt;
    // Folder segments are matched greedily from the name's start, and the clamp on start gives a
    // name equal to a folder prefix an empty rest. With folder "OEBPS/text",
    // "OEBPS/text/ch1.xhtml" gives "2:ch1.xhtml" and "OEBPS/img/a.png" gives "1:img/a.png".
    size_t kept = 0;
    size_t start = 0;
    while (kept < m_folder.size() && start < name.size()) {
      size_t end = name.find('/', start);
      if (end == std::string_view::npos)
        end = name.size();
      if (name.substr(start, end - start) != m_folder[kept])
        break;
      ++kept;
      start = std::min(end + 1, name.size());
    }
    return std::to_string(kept) + ':' + std::string(name.substr(start));
  }

  std::vector<std::string_view> m_folder;
  std::unordered_map<std::string, Entry> m_entries;
};

}  // namespace

// Folder segments are taken as they are, with empty ones dropped. In the href "." is dropped and
// ".." removes the last segment, a folder one included, never going above the root. Folder
// "OEBPS/text" with href "../img/a%20b.png#x" gives "OEBPS/img/a b.png".
std::string resolve_href(std::string_view folder, std::string_view href) {
  std::string decoded = decode_href(href);

  std::vector<std::string_view> segments;
  auto add = [&](std::string_view path, bool relative) {
    size_t start = 0;
    // The "<=" also visits a trailing empty segment, which is skipped, so "a/" and "" add only
    // their non-empty segments.
    while (start <= path.size()) {
      size_t end = path.find('/', start);
      if (end == std::string_view::npos)
        end = path.size();
      std::string_view segment = path.substr(start, end - start);
      start = end + 1;
      if (segment.empty() || (relative && segment == "."))
        continue;
      if (relative && segment == "..") {
        if (!segments.empty())
          segments.pop_back();
        continue;
      }
      segments.push_back(segment);
    }
  };
  add(folder, false);
  add(decoded, true);
  std::string joined;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0)
      joined += '/';
    joined += segments[i];
  }
  return joined;
}

Result<ReaderText> read_epub(std::string_view bytes, std::vector<std::string>& notes,
                             uint64_t allowance) {
  auto archive = ZipArchive::open(bytes);
  if (!archive)
    return tl::unexpected(not_a_zip_archive("epub"));

  ReaderText result;
  SpinePages spine;
  spine_pages(*archive, allowance, result.title, spine);
  std::vector<std::string> pages;
  std::vector<std::string> found_notes;
  // The title came from a package that gave no pages, so it is dropped along with them.
  if (spine.pages.empty()) {
    found_notes.emplace_back(kFallbackNote);
    result.title.reset();
    for (const std::string& name : archive->names())
      if (is_page_name(name))
        pages.push_back(name);
    std::sort(pages.begin(), pages.end());
    if (pages.empty())
      return fail("The epub has no pages that can be read.", ErrorKind::InvalidInput);
  }

  std::optional<PageFinder> finder;
  // pages is empty here only when the spine supplied pages, since an empty fallback has already
  // returned.
  if (pages.empty())
    finder.emplace(*archive, spine.folder);
  auto read_page = [&](size_t i) -> Result<std::string> {
    if (!finder)
      return read_zip_entry_text(*archive, pages[i], allowance);
    auto entry = finder->find(spine.pages[i]->href);
    // Only this error's kind is looked at; its message is never shown.
    if (!entry)
      return fail("missing", ErrorKind::NotFound);
    return read_zip_entry_text(*archive, entry->index, *entry->name, allowance);
  };

  size_t missing = 0;
  size_t count = finder ? spine.pages.size() : pages.size();
  for (size_t i = 0; i < count; ++i) {
    auto html = read_page(i);
    if (!html) {
      // A page that the spine names but the archive lacks is counted and skipped; any other
      // failure ends the read.
      if (html.error().is(ErrorKind::NotFound)) {
        ++missing;
        continue;
      }
      return tl::unexpected(std::move(html.error()));
    }
    result.text += html_to_text(*html);
    result.text += "\n\n";
  }
  if (missing > 0)
    found_notes.push_back(std::to_string(missing) +
                          " page(s) listed in the epub were missing and were skipped");
  // Notes reach the caller only on success, so a failed read leaves the caller's notes unchanged.
  notes.insert(notes.end(), found_notes.begin(), found_notes.end());
  return result;
}

}  // namespace brenvik
