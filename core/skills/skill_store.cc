/*
 * Reads and changes the skills on disk and records each change in the store's event ledger.
 * load_skill is the common entry: it checks the name, then reads and parses skill.json. The read,
 * switch, remove and export operations all start from the record it returns. Files named by a
 * record are read through read_recorded, which keeps them inside the skill folder and refuses
 * links and special files. Export packs the index and chapters into a zip built in memory and
 * writes it to a new file or a given descriptor. At start-up, record_unrecorded_skills adds a
 * "skill.added" event for folders the ledger has no event for. remove_build_leftovers deletes
 * interrupted builds.
 */
#include "core/skills/skill_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <memory>
#include <system_error>

#include "base/fd_io.h"
#include "base/json_writer.h"
#include "base/regular_file.h"
#include "base/shown_value.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "ledger/event_kinds.h"
#include "ledger/hash.h"
#include "store/append.h"
#include "store/ledger_reads.h"
#include "store/sessions.h"

namespace brenvik::skills {
namespace {

// Skill files are notes of one chapter each; anything larger is not one of ours.
constexpr size_t kSkillFileLimit = 64u << 20;

// Same errno-to-message conversion as in skill.cc, kept local to this file.
Error os_error(int code) {
  return Error(std::error_code(code, std::system_category()).message());
}

// The whole file, or the reason it could not be read. Skill files are ours: a link, FIFO or
// device in their place is refused, not followed or waited on.
Result<std::string> read_whole(const std::filesystem::path& path) {
  // The limit is passed to the reader and checked again on the result, so an oversized file fails
  // with a size message.
  std::string out = TRY(read_regular_file(path, kSkillFileLimit, FollowLink::No));
  if (out.size() > kSkillFileLimit)
    return fail("the file is larger than 64 MiB");
  return out;
}

// The name and the recorded path go into the message as given, so the caller sees which file of
// which skill failed.
Error damaged(std::string_view name, std::string_view file) {
  return Error("the skill `" + std::string(name) + "` is damaged: " + std::string(file) +
               " cannot be read");
}

// The bytes of one recorded file of the skill folder.
Result<std::string> read_recorded(const std::filesystem::path& folder, std::string_view name,
                                  std::string_view file) {
  // The record is checked before any path is built from it. An absolute path or a ".." step fails
  // as damage before anything outside the folder is opened.
  if (!is_inside_skill(file))
    return tl::unexpected(damaged(name, file));
  auto bytes = read_whole(folder / std::string(file));
  // The reader's own reason is kept and wrapped in the damage message.
  if (!bytes)
    return tl::unexpected(bytes.error().context(damaged(name, file).message()));
  return bytes;
}

Result<void> write_bytes(int fd, std::string_view bytes) {
  // write_all reports failure as an errno value, 0 meaning every byte was written.
  if (int code = write_all(fd, bytes); code != 0)
    return tl::unexpected(os_error(code));
  return {};
}

struct ZipDeleter {
  // zip_discard drops the archive without writing it. It applies only on early returns, because
  // success releases the pointer after zip_close.
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct SourceDeleter {
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};

Error zip_failure(zip_error_t* error) {
  Error out(std::string("cannot make the archive: ") + zip_error_strerror(error));
  return out;
}

// The archive of the skill's files, built in memory.
Result<std::string> build_archive(const std::filesystem::path& folder, const Skill& skill) {
  // Every file is read before any zip call, so a missing or damaged chapter fails the export
  // before an archive is started. Entries sit under a folder named after the skill.
  std::vector<std::pair<std::string, std::string>> entries;  // entry name, bytes
  entries.emplace_back(skill.name + "/SKILL.md",
                       TRY(read_recorded(folder, skill.name, "SKILL.md")));
  for (const ChapterFile& chapter : skill.chapters)
    entries.emplace_back(skill.name + "/" + chapter.file,
                         TRY(read_recorded(folder, skill.name, chapter.file)));

  zip_error_t error;
  zip_error_init(&error);
  // An empty in-memory source that the archive is written into; its bytes are read back after
  // closing.
  std::unique_ptr<zip_source_t, SourceDeleter> memory(
      zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!memory)
    return tl::unexpected(zip_failure(&error));
  std::unique_ptr<zip_t, ZipDeleter> archive(
      zip_open_from_source(memory.get(), ZIP_TRUNCATE, &error));
  if (!archive)
    return tl::unexpected(zip_failure(&error));
  // The archive holds the source now; keep it alive past zip_close to read the bytes back.
  zip_source_keep(memory.get());

  // 1980-01-01 00:00:00 in MS-DOS form: time 0; date (year-1980)<<9 | month<<5 | day.
  constexpr zip_uint16_t kDosTime = 0;
  // Every entry gets the same fixed time, so the archive does not depend on when the export runs
  // or on the files' own times.
  constexpr zip_uint16_t kDosDate = (1 << 5) | 1;
  for (const auto& [entry, bytes] : entries) {
    // Freeing is off (0): the source points into `entries`, which must stay alive until zip_close
    // has read it.
    zip_source_t* source = zip_source_buffer(archive.get(), bytes.data(), bytes.size(), 0);
    if (!source)
      return tl::unexpected(zip_failure(zip_get_error(archive.get())));
    zip_int64_t index = zip_file_add(archive.get(), entry.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // zip_file_add did not take the source, so it is freed here; after a successful add the
      // archive owns it.
      zip_source_free(source);
      return tl::unexpected(zip_failure(zip_get_error(archive.get())));
    }
    auto at = static_cast<zip_uint64_t>(index);
    // Deflate at level 0, which in libzip means the default level.
    if (zip_set_file_compression(archive.get(), at, ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_dostime(archive.get(), at, kDosTime, kDosDate, 0) != 0)
      return tl::unexpected(zip_failure(zip_get_error(archive.get())));
  }
  // zip_close compresses the entries and writes the whole archive into the memory source.
  if (zip_close(archive.get()) != 0)
    return tl::unexpected(zip_failure(zip_get_error(archive.get())));
  // A successful zip_close frees the archive itself, so the deleter must not run.
  archive.release();  // closed: nothing left to discard

  zip_stat_t stat;
  // The size must be known before reading so the string can be allocated once at full length.
  if (zip_source_stat(memory.get(), &stat) != 0 || zip_source_open(memory.get()) != 0)
    return tl::unexpected(zip_failure(zip_source_error(memory.get())));
  std::string out(static_cast<size_t>(stat.size), '\0');
  zip_int64_t read = zip_source_read(memory.get(), out.data(), out.size());
  zip_source_close(memory.get());
  // A short read counts as failure, so only a complete archive is returned.
  if (read < 0 || static_cast<zip_uint64_t>(read) != stat.size)
    return tl::unexpected(zip_failure(zip_source_error(memory.get())));
  return out;
}

Result<void> export_loaded(const std::filesystem::path& data_home, const Skill& skill, int fd) {
  // Takes a skill already loaded, so callers that hold one do not read skill.json again.
  std::string bytes = TRY(build_archive(skill_folder(data_home, skill.name), skill));
  return write_bytes(fd, bytes);
}

}  // namespace

// True when a relative path has no ".." segment. For example, "a/b.md" and "a/..b" pass, while "",
// "/a" and "a/../b" fail.
bool is_inside_skill(std::string_view file) {
  if (file.empty() || file.front() == '/')
    return false;
  size_t start = 0;
  // Using `<=` lets the loop visit the empty last segment after a trailing "/"; start then steps
  // past the end and the loop stops.
  while (start <= file.size()) {
    size_t end = file.find('/', start);
    if (end == std::string_view::npos)
      end = file.size();
    if (file.substr(start, end - start) == "..")
      return false;
    start = end + 1;
  }
  return true;
}

// An absent or unreadable skills folder gives an empty list. An error partway through keeps the
// skills read so far.
std::vector<Skill> list_skills(const std::filesystem::path& data_home) {
  std::vector<Skill> skills;
  std::error_code ec;
  std::filesystem::directory_iterator it(skills_root(data_home), ec);
  if (ec)
    return skills;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec)
      break;
    std::string name = to_valid_utf8(it->path().filename().native());
    // Names that break the name rule are skipped, including the ".building-" folders, since "." is
    // not allowed.
    if (!check_skill_name(name))
      continue;
    // Folders whose skill.json is missing or damaged are dropped silently.
    if (auto skill = load_skill(data_home, name))
      skills.push_back(std::move(*skill));
  }
  // Directory order is unspecified, so sorting gives callers and the prompt a stable name order.
  std::sort(skills.begin(), skills.end(),
            [](const Skill& a, const Skill& b) { return a.name < b.name; });
  return skills;
}

Result<Skill> load_skill(const std::filesystem::path& data_home, std::string_view name) {
  TRY(check_skill_name(name));
  std::filesystem::path path = skill_folder(data_home, name) / "skill.json";
  auto bytes = read_whole(path);
  // Every read failure reports the skill as missing, whether the file is absent, too large or not
  // a regular file.
  if (!bytes)
    return fail("there is no skill named `" + shown_value(name) + "`", ErrorKind::NotFound);
  auto skill = parse_skill_json(*bytes);
  if (!skill)
    return tl::unexpected(
        skill.error().context(damaged(name, to_valid_utf8(path.native())).message()));
  return skill;
}

Result<std::string> read_skill_file(const std::filesystem::path& data_home, std::string_view name,
                                    std::optional<uint64_t> chapter) {
  Skill skill = TRY(load_skill(data_home, name));
  std::string file = "SKILL.md";
  if (chapter) {
    // Chapters are numbered from 1. With 3 chapters, 0 and 4 both fail with "has chapters 1 to 3,
    // not 4".
    if (*chapter == 0 || *chapter > skill.chapters.size())
      return fail("the skill `" + std::string(name) + "` has chapters 1 to " +
                      std::to_string(skill.chapters.size()) + ", not " + std::to_string(*chapter),
                  ErrorKind::InvalidInput);
    // The record names the chapter's file; read_recorded checks it stays inside the folder.
    file = skill.chapters[*chapter - 1].file;
  }
  std::string text = TRY(read_recorded(skill_folder(data_home, name), name, file));
  // Bytes that read but are not UTF-8 are reported as damage rather than returned to the model.
  if (!is_valid_utf8(text))
    return tl::unexpected(
        Error("the file is not valid UTF-8").context(damaged(name, file).message()));
  return text;
}

Result<Skill> set_skill_active(Store& store, const std::filesystem::path& data_home,
                               std::string_view name, bool active) {
  Skill skill = TRY(load_skill(data_home, name));
  // An unchanged state writes nothing and records no event.
  if (skill.active == active)
    return skill;
  skill.active = active;
  // The record is written before the event. A failed append returns an error even though the new
  // state is already on disk.
  TRY(write_skill_json(skill_folder(data_home, name), skill));
  auto recorded = append_event(store, std::nullopt, kind::kSkillSwitched, "human",
                               JsonValue{{"name", skill.name}, {"active", active}});
  if (!recorded)
    return tl::unexpected(recorded.error());
  return skill;
}

Result<void> remove_skill(Store& store, const std::filesystem::path& data_home,
                          std::string_view name) {
  // Loading first turns an unknown name into the not-found error and supplies the source hash for
  // the event.
  Skill skill = TRY(load_skill(data_home, name));
  std::error_code ec;
  // The whole folder goes before the event is appended. A folder that fails to go records nothing.
  std::filesystem::remove_all(skill_folder(data_home, name), ec);
  if (ec)
    return fail(ec.message());
  auto recorded =
      append_event(store, std::nullopt, kind::kSkillRemoved, "human",
                   JsonValue{{"name", skill.name}, {"source_sha256", skill.source_sha256}});
  if (!recorded)
    return tl::unexpected(recorded.error());
  return {};
}

Result<void> export_skill(const std::filesystem::path& data_home, std::string_view name,
                          const std::filesystem::path& archive) {
  Skill skill = TRY(load_skill(data_home, name));
  const std::string shown = to_valid_utf8(archive.native());
  // The archive is built before the file is created, so a damaged skill leaves no empty file
  // behind.
  std::string bytes = TRY(build_archive(skill_folder(data_home, skill.name), skill));
  // Only a new file: a link or a file already at the path is never followed or replaced.
  UniqueFd fd(::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.valid()) {
    if (errno == EEXIST)
      return fail(shown_value(shown) + " already exists; choose another name");
    return tl::unexpected(os_error(errno).context("cannot write " + shown_value(shown)));
  }
  struct stat made {};
  // The new file's device and inode are recorded so that cleanup removes only this file.
  const bool known = ::fstat(fd.get(), &made) == 0;
  auto written = write_bytes(fd.get(), bytes);
  // Closing can report a late write error, so its result counts as part of the write.
  if (written && ::close(fd.release()) != 0)
    written = tl::unexpected(os_error(errno));
  if (!written) {
    // Removed only while the path still names the file made here.
    struct stat now {};
    if (known && ::lstat(archive.c_str(), &now) == 0 && made.st_dev == now.st_dev &&
        made.st_ino == now.st_ino)
      ::unlink(archive.c_str());
    return tl::unexpected(written.error().context("cannot write " + shown_value(shown)));
  }
  return {};
}

// The descriptor stays open; the caller owns it and closes it.
Result<void> export_skill_to_fd(const std::filesystem::path& data_home, std::string_view name,
                                int fd) {
  Skill skill = TRY(load_skill(data_home, name));
  return export_loaded(data_home, skill, fd);
}

JsonValue skill_added_data(const Skill& skill, std::string_view index) {
  // The index is stored as its hash, not its text.
  return JsonValue{{"name", skill.name},
                   {"source", skill.source},
                   {"source_sha256", skill.source_sha256},
                   {"chapters", skill.chapters.size()},
                   {"mode", skill.mode},
                   {"kind", skill.kind},
                   {"index_sha256", hash_hex(index)}};
}

// Finds skill folders with no matching latest event and appends a "skill.added" for each. A
// failure here is quiet, because the function returns nothing.
void record_unrecorded_skills(Store& store, const std::filesystem::path& data_home) {
  std::vector<Skill> skills = list_skills(data_home);
  if (skills.empty())
    return;
  // The last "skill.added" or "skill.removed" of each name.
  std::map<std::string, StoredEvent> last;
  for (std::string_view kind : {kind::kSkillAdded, kind::kSkillRemoved}) {
    auto events = events_of_kind(store, kind);
    // If either event kind cannot be read, nothing is recorded, since every folder would otherwise
    // look unrecorded.
    if (!events)
      return;
    for (StoredEvent& event : *events) {
      auto name = event.data.find("name");
      // Events whose data has no string name are ignored rather than failing the pass.
      if (!event.data.is_object() || name == event.data.end() || !name->is_string())
        continue;
      StoredEvent& kept = last[name->get<std::string>()];
      // For each name, the event with the highest seq wins across both kinds. A removal after an
      // addition therefore leaves the folder unrecorded.
      if (event.seq > kept.seq)
        kept = std::move(event);
    }
  }
  std::optional<std::vector<Session>> sessions;
  for (const Skill& skill : skills) {
    auto found = last.find(skill.name);
    // A build records its event after it has put the folder in place, which it dates first; a
    // folder dated ahead of this clock is known by its source instead.
    if (found != last.end() && found->second.kind == kind::kSkillAdded) {
      auto source = found->second.data.find("source_sha256");
      // Counts as recorded when the last event is not older than the folder's date, or when it
      // names the same source hash.
      if (found->second.ts >= skill.created_at ||
          (source != found->second.data.end() && source->is_string() &&
           *source == skill.source_sha256))
        continue;
    }
    auto index = read_recorded(skill_folder(data_home, skill.name), skill.name, "SKILL.md");
    // A folder without a readable index is skipped, since the event needs the index's hash.
    if (!index)
      continue;
    // Sessions are listed at most once, and only when a folder needs an event. A failed listing
    // gives events with no session.
    if (!sessions) {
      auto listed = list_sessions(store);
      sessions = listed ? std::move(*listed) : std::vector<Session>();
    }
    // The build's session: the newest of its title started before the folder was dated.
    std::optional<std::string> session;
    int64_t started = 0;
    const std::string title = build_session_title(skill.name, skill.source);
    // If sessions with this title started at 100 and 200 and the folder is dated 150, the one at
    // 100 is chosen.
    for (const Session& s : *sessions)
      if (s.title == title && s.created_at <= skill.created_at &&
          (!session || s.created_at >= started)) {
        session = s.id;
        started = s.created_at;
      }
    (void)append_event(store, session, kind::kSkillAdded, "human", skill_added_data(skill, *index));
  }
}

void remove_build_leftovers(const std::filesystem::path& data_home) {
  std::error_code ec;
  std::vector<std::filesystem::path> cut_off;
  // Entries are collected first and removed after the loop, so the folder is not changed while it
  // is being listed.
  for (const auto& entry : std::filesystem::directory_iterator(skills_root(data_home), ec)) {
    std::error_code kind;
    if (entry.path().filename().native().starts_with(kBuildingPrefix) &&
        entry.symlink_status(kind).type() == std::filesystem::file_type::directory)
      cut_off.push_back(entry.path());
  }
  for (const auto& folder : cut_off)
    std::filesystem::remove_all(folder, ec);
}

}  // namespace brenvik::skills
