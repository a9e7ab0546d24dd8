#include "app/device_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "app/private_files.h"
#include "base/unique_fd.h"
#include "store/open.h"
#include "store/store_error.h"

namespace brenvik::app {
namespace {

bool path_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<SigningKey> read_key(const std::filesystem::path& path, const std::string& invalid) {
  std::string text = TRY(read_small_file(path));
  auto key = parse_signing_key(text);
  if (!key)
    return fail(invalid, ErrorKind::InvalidInput);
  return std::move(*key);
}

Result<SigningKey> read_key_file(const std::filesystem::path& data_home) {
  std::filesystem::path key_file = data_home / "device.key";
  return read_key(key_file, key_file.string() + " is not a valid key");
}

// The first bytes of every SQLite database file.
constexpr std::string_view kDatabaseHeader{"SQLite format 3\0", 16};

// A file with something in it that does not begin as a database does: whatever it is, no key
// would open it, so it is named for what it is rather than for the key it lacks.
bool holds_no_database(const std::filesystem::path& database) {
  UniqueFd fd(::open(database.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
    return false;
  char head[kDatabaseHeader.size()];
  ssize_t got = ::pread(fd.get(), head, sizeof head, 0);
  return got >= 0 && std::string_view(head, size_t(got)) != kDatabaseHeader;
}

std::string not_a_database_text(const std::filesystem::path& database) {
  return database.string() + " is not a database file; move it away to start a new record";
}

// load_or_create_device_key with the settings lock held by the caller.
Result<SigningKey> key_under_lock(const std::filesystem::path& data_home) {
  std::filesystem::path key_file = data_home / "device.key";
  std::filesystem::path database = data_home / "brenvik.db";
  if (path_exists(key_file))
    return read_key_file(data_home);
  if (holds_no_database(database))
    return fail(not_a_database_text(database), ErrorKind::InvalidState);
  if (path_exists(database))
    return fail(database.string() + " exists but its signing key " + key_file.string() +
                " is missing; the ledger cannot be extended without it");
  SigningKey key = TRY(generate_signing_key());
  TRY_CONTEXT(create_file(key_file, key.seed_hex(), 0600), "cannot create " + key_file.string());
  return key;
}

// A database file with a ledger in it: a regular file, not a link, and not empty.
bool holds_a_ledger(const std::filesystem::path& database) {
  struct stat st {};
  return ::lstat(database.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// What a file that is not a regular one is, in the words of a refusal.
std::string kind_of(mode_t mode) {
  if (S_ISDIR(mode))
    return "a folder";
  if (S_ISFIFO(mode))
    return "a FIFO";
  if (S_ISSOCK(mode))
    return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode))
    return "a device";
  return "not a regular file";
}

// The database's -wal and -shm: SQLite makes them as plain files beside it and opens them by
// name, so a link would send the journal or the shared index out of the data home, and a FIFO
// would hold the start for ever. Looked at without opening them.
Result<void> check_journal_files(const std::filesystem::path& database) {
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string path = database.string() + suffix;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode))
      continue;
    if (S_ISLNK(st.st_mode))
      return fail(path +
                      " is a link, which the database never makes; put the file it points to in "
                      "its place, or move it away",
                  ErrorKind::InvalidState);
    return fail(path + " is " + kind_of(st.st_mode) + ", not a file of the database; move it away",
                ErrorKind::InvalidState);
  }
  return {};
}

// A journal that holds pages of a database that is gone: SQLite would lay them over the new
// database made in its place. They belong with the database moved away, so they are not removed.
Result<void> check_orphan_journals(const std::filesystem::path& database) {
  for (const char* suffix : {"-wal", "-journal"}) {
    const std::string path = database.string() + suffix;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && st.st_size > 0)
      return fail(path +
                      " is left from a database that is no longer beside it; put that database "
                      "back, or move this file away to start a new record",
                  ErrorKind::InvalidState);
  }
  return {};
}

// What a journal of a database that is gone leaves that holds nothing: an empty -wal or
// -journal, and the -shm, which SQLite would otherwise take as the new database's index.
Result<void> remove_empty_journals(const std::filesystem::path& database) {
  for (const char* suffix : {"-wal", "-journal", "-shm"}) {
    const std::string path = database.string() + suffix;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      continue;
    if ((st.st_size == 0 || std::string_view(suffix) == "-shm") && ::unlink(path.c_str()) != 0 &&
        errno != ENOENT)
      return fail("cannot remove " + path + ": " + std::strerror(errno), ErrorKind::Io);
  }
  return {};
}

// Opening a database that is a link (dangling or not), or an empty one beside a key that wrote
// a ledger, would start a new record out of sight of the old one, through a dangling link even
// outside the data home. Anything else that is no regular file is refused by name before SQLite
// would open it (a FIFO opened for reading blocks).
Result<void> check_database_file(const std::filesystem::path& data_home) {
  std::filesystem::path database = data_home / "brenvik.db";
  struct stat st {};
  const bool there = ::lstat(database.c_str(), &st) == 0;
  if (there) {
    bool empty = S_ISREG(st.st_mode) && st.st_size == 0;
    if (S_ISLNK(st.st_mode) || (empty && path_exists(data_home / "device.key"))) {
      // Its journal goes with it, or the next start refuses that in turn; nothing is removed, as
      // a journal may hold what was written.
      for (const char* suffix : {"-journal", "-wal"}) {
        const std::string journal = database.string() + suffix;
        struct stat beside {};
        if (::lstat(journal.c_str(), &beside) == 0 && beside.st_size > 0)
          return fail(database.string() + " is empty (or a link) and " + journal +
                          " is left beside it; move both away to start a new record",
                      ErrorKind::InvalidState);
      }
      return fail(database.string() + " is empty (or a link); move it away to start a new record",
                  ErrorKind::InvalidState);
    }
    if (!S_ISREG(st.st_mode))
      return fail(database.string() + " is " + kind_of(st.st_mode) +
                      ", not a database file; move it away to start a new record",
                  ErrorKind::InvalidState);
  }
  // Also without a database: a new one would take a journal left in its place.
  TRY(check_journal_files(database));
  if (!there)
    TRY(check_orphan_journals(database));
  return {};
}

// So that the rename lasts; best effort, as for the other files of the data home.
void sync_folder(const std::filesystem::path& folder) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid())
    (void)::fsync(dir.get());
}

std::function<void(std::string_view)>& first_start_pause() {
  static std::function<void(std::string_view)> pause;
  return pause;
}

void pause_at(std::string_view point) {
  if (first_start_pause())
    first_start_pause()(point);
}

// What a first start cut off while it made the database left, by the database's temporary name.
// Only the settings lock's holder writes under that name, so whatever is there is a leftover;
// it holds at most a genesis event that no start ever opened.
Result<void> remove_unfinished_database(const std::filesystem::path& data_home) {
  const std::string temporary = (data_home / kNewDatabaseName).string();
  for (const char* suffix : {"-journal", "-wal", "-shm", ""}) {
    const std::string path = temporary + suffix;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return fail("cannot remove " + path + ": " + std::strerror(errno), ErrorKind::Io);
  }
  return {};
}

// Makes brenvik.db whole under its temporary name, then renames it into place, so that a start
// cut off at any moment leaves either no database or one that holds its genesis event. With the
// settings lock held and no brenvik.db there.
Result<void> make_database(const std::filesystem::path& data_home, const SigningKey& key) {
  TRY(remove_unfinished_database(data_home));
  const std::filesystem::path temporary = data_home / kNewDatabaseName;
  auto made =
      create_store_file(temporary.string(), key, [] { pause_at(kPausedMakingTheDatabase); });
  if (!made) {
    (void)remove_unfinished_database(data_home);
    return tl::unexpected(made.error());
  }
  pause_at(kPausedBeforeTheRename);
  const std::filesystem::path database = data_home / "brenvik.db";
  if (auto cleared = remove_empty_journals(database); !cleared) {
    (void)remove_unfinished_database(data_home);
    return tl::unexpected(cleared.error());
  }
  if (std::rename(temporary.c_str(), database.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    (void)remove_unfinished_database(data_home);
    return fail("cannot create " + database.string() + ": " + why, ErrorKind::Io);
  }
  sync_folder(data_home);
  pause_at(kPausedAfterTheRename);
  return {};
}

}  // namespace

Error database_file_error(const std::filesystem::path& data_home, Error error) {
  const std::string database = (data_home / "brenvik.db").string();
  switch (database_file_fault(error)) {
    case DatabaseFileFault::not_a_database:
      return Error(not_a_database_text(data_home / "brenvik.db"), error.kind(), error.code());
    case DatabaseFileFault::damaged:
      return Error(database +
                       " is a damaged database file; put a sound copy of it in its place, or "
                       "move it away to start a new record",
                   error.kind(), error.code());
    case DatabaseFileFault::none:
      break;
  }
  return error;
}

Result<SigningKey> load_or_create_device_key(const std::filesystem::path& data_home) {
  if (path_exists(data_home / "device.key"))
    return read_key_file(data_home);
  // Decided under the lock, so that two processes starting on a new data home agree on one key.
  SettingsLock lock = TRY(SettingsLock::acquire(data_home));
  return key_under_lock(data_home);
}

void set_first_start_pause(std::function<void(std::string_view point)> pause) {
  first_start_pause() = std::move(pause);
}

Result<Store> open_store_with_device_key(const std::filesystem::path& data_home) {
  // A database not written yet is made under the settings lock, so that another process
  // starting at the same moment never finds it empty; checked before the key is made, so that a
  // refusal leaves nothing behind.
  std::optional<SettingsLock> lock;
  if (!holds_a_ledger(data_home / "brenvik.db"))
    lock.emplace(TRY(SettingsLock::acquire(data_home)));
  TRY(check_database_file(data_home));
  SigningKey key = TRY(lock ? key_under_lock(data_home) : load_or_create_device_key(data_home));
  if (lock)
    pause_at(kPausedWithTheKey);
  std::string database = (data_home / "brenvik.db").string();
  if (lock && !path_exists(data_home / "brenvik.db"))
    TRY(make_database(data_home, key));
  auto opened = open_store(database, std::move(key));
  if (opened)
    return std::move(*opened);
  if (!opened.error().is(ErrorKind::WrongKey))
    return tl::unexpected(opened.error());
  std::filesystem::path waiting = data_home / "device.key.new";
  if (!path_exists(waiting))
    return tl::unexpected(opened.error());
  SigningKey replacement = TRY(read_key(waiting, "device.key.new is not a valid key"));
  auto adopted = open_store(database, std::move(replacement));
  if (!adopted)
    return tl::unexpected(adopted.error());
  std::filesystem::path key_file = data_home / "device.key";
  if (std::rename(waiting.c_str(), key_file.c_str()) != 0)
    return fail(std::strerror(errno), ErrorKind::Io);  // the store just opened closes here
  return std::move(*adopted);
}

}  // namespace brenvik::app
