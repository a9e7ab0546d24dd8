#include "app/device_key.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/private_files.h"
#include "store/open.h"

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

}  // namespace

Result<SigningKey> load_or_create_device_key(const std::filesystem::path& data_home) {
  std::filesystem::path key_file = data_home / "device.key";
  std::filesystem::path database = data_home / "brenvik.db";
  std::string invalid = key_file.string() + " is not a valid key";
  if (path_exists(key_file))
    return read_key(key_file, invalid);
  // Decided under the lock, so that two processes starting on a new data home agree on one key.
  SettingsLock lock = TRY(SettingsLock::acquire(data_home));
  if (path_exists(key_file))
    return read_key(key_file, invalid);
  if (path_exists(database))
    return fail(database.string() + " exists but its signing key " + key_file.string() +
                " is missing; the ledger cannot be extended without it");
  SigningKey key = TRY(generate_signing_key());
  TRY(create_file(key_file, key.seed_hex(), 0600));
  return key;
}

Result<Store> open_store_with_device_key(const std::filesystem::path& data_home) {
  SigningKey key = TRY(load_or_create_device_key(data_home));
  std::string database = (data_home / "brenvik.db").string();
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
