/*
 * Answers the local API's skill requests, each reading its fields from params and replying with
 * JSON or a failed Result. Most pass a skill's name to the skills:: store. Add, job and stop go to
 * the skill job functions, and estimate reads the document here and prices it against the
 * configured model and the day's stop limit. The path and kind checks are shared with
 * start_skill_job, and export writes only to a file it creates itself.
 */
#include "app/skill_methods.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <system_error>
#include <vector>

#include "app/local_api.h"
#include "app/params.h"
#include "app/session_methods.h"
#include "app/skill_jobs.h"
#include "base/id.h"
#include "base/shown_value.h"
#include "base/unique_fd.h"
#include "core/agent/limits.h"
#include "core/pricing/prices.h"
#include "core/skill_builder/builder.h"
#include "core/skill_builder/estimate.h"
#include "core/skills/skill_store.h"

namespace brenvik::app {
namespace {

JsonValue ok_reply() {
  return JsonValue{{"ok", true}};
}

// Text of an errno value, as the generic category gives it.
std::string system_text(int error_number) {
  return std::generic_category().message(error_number);
}

// Every listed skill is marked untrusted, and its description is built from its source.
JsonValue summary_of(const skills::Skill& skill) {
  return JsonValue{{"name", skill.name},
                   {"description", "Notes from " + skill.source},
                   {"source", skill.source},
                   {"mode", skill.mode},
                   {"kind", skill.kind},
                   {"chapters", skill.chapters.size()},
                   {"created_at", skill.created_at},
                   {"active", skill.active},
                   {"untrusted", true}};
}

// The smallest money limit that stops a whole day's spending, in dollars; null without one.
JsonValue day_limit(const std::vector<agent::Limit>& limits) {
  // Only day-scoped stop limits with a money cap count; caps of 5,000,000 and 2,000,000
  // micro-dollars give 2.0.
  std::optional<uint64_t> smallest;
  for (const agent::Limit& limit : limits)
    if (limit.scope == "day" && limit.action == "stop" && limit.max_cost)
      smallest = smallest ? std::min(*smallest, *limit.max_cost) : *limit.max_cost;
  if (!smallest)
    return JsonValue();
  return static_cast<double>(*smallest) / 1'000'000.0;
}

// The parts of an export path: the folder it names and its last component, "." parts and
// repeated or trailing slashes not counting.
struct ExportTarget {
  std::string folder;
  std::string file;
};

// For example, "/a//b/./c/" gives folder "/a/b" and file "c", and "/x" gives "/" and "x". "/" or
// "/./" give nothing, and ".." is kept as a part, not resolved.
std::optional<ExportTarget> split_export_path(const std::string& path) {
  std::vector<std::string_view> parts;
  std::string_view rest(path);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (!part.empty() && part != ".")
      parts.push_back(part);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  if (parts.empty())
    return std::nullopt;
  ExportTarget target;
  // Every part but the last, each after a slash; the one caller in this file passes only absolute
  // paths.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    target.folder += '/';
    target.folder += parts[i];
  }
  if (target.folder.empty())
    target.folder = "/";
  target.file = std::string(parts.back());
  return target;
}

}  // namespace

// The path must be absolute before stat runs. stat follows links, so a link to a regular file
// passes; a path holding a NUL byte, which c_str would cut short, is answered as no file.
Result<void> check_document_path(const std::string& path) {
  if (path.empty() || path[0] != '/')
    return fail("the document must be given as a full path, such as /home/me/book.pdf",
                ErrorKind::InvalidInput);
  struct stat st {};
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0)
    return fail("there is no file at " + shown_value(path), ErrorKind::NotFound);
  if (!S_ISREG(st.st_mode))
    return fail(shown_value(path) + " is not a file; choose a document", ErrorKind::InvalidInput);
  return {};
}

Result<void> check_document_kind(const std::string& kind) {
  if (kind != "technical" && kind != "prose")
    return fail("the kind of document is `technical` or `prose` (got `" + shown_value(kind) + "`)",
                ErrorKind::InvalidInput);
  return {};
}

// The checks run in order: the skill exists, the path is absolute, its folder is a directory, the
// file part is not "..", and there is no NUL byte. Only then is the file created.
Result<void> write_export_file(LocalApi& api, const std::string& name, const std::string& path) {
  TRY(skills::load_skill(api.data_home(), name));
  if (path.empty() || path[0] != '/')
    return fail("the file to write must be given as a full path", ErrorKind::InvalidInput);
  std::optional<ExportTarget> target = split_export_path(path);
  struct stat folder {};
  if (!target || ::stat(target->folder.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode))
    return fail("the folder to write to does not exist", ErrorKind::NotFound);
  // A last part of ".." names a folder, not a file.
  if (target->file == "..")
    return fail("choose a name for the file", ErrorKind::InvalidInput);
  if (path.find('\0') != std::string::npos)
    return fail("cannot write " + shown_value(path) + ": " + system_text(EINVAL),
                ErrorKind::InvalidInput);

  // Created here and written through this descriptor: a link put at the path meanwhile is never
  // followed, and nothing already there is opened or truncated.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  // O_EXCL also refuses a link standing at the path, so that case is answered as already existing
  // too.
  if (!fd.valid()) {
    if (errno == EEXIST)
      return fail(shown_value(path) + " already exists; choose another name",
                  ErrorKind::InvalidInput);
    return fail("cannot write " + shown_value(path) + ": " + system_text(errno), ErrorKind::Io);
  }
  struct stat made {};
  // The new file's identity, so a cleanup can tell the path still names it; when fstat fails, a
  // failed export leaves the file in place.
  const bool known = ::fstat(fd.get(), &made) == 0;
  Result<void> written = skills::export_skill_to_fd(api.data_home(), name, fd.get());
  // A failed close counts as a failed write; release hands the descriptor over so that UniqueFd
  // does not close it again.
  if (written && ::close(fd.release()) != 0)
    written = fail("cannot write " + shown_value(path) + ": " + system_text(errno), ErrorKind::Io);
  if (!written) {
    // Removed only while the path still names the file made here.
    struct stat now {};
    // lstat does not follow a link put at the path, so only the file made here, with the same
    // device and inode, is unlinked.
    if (known && ::lstat(path.c_str(), &now) == 0 && now.st_dev == made.st_dev &&
        now.st_ino == made.st_ino)
      ::unlink(path.c_str());
    // The export's own error is answered, not any error from the removal.
    return tl::unexpected(written.error());
  }
  return {};
}

// Each entry is what list_skills returns, shaped by summary_of; no skills give an empty array.
Result<JsonValue> method_skills(LocalApi& api, const JsonValue&) {
  JsonValue out = JsonValue::array();
  for (const skills::Skill& skill : skills::list_skills(api.data_home()))
    out.push_back(summary_of(skill));
  return out;
}

// The estimate is made for a study build with no focus, priced at the configured model; limit is
// the day limit in dollars, or null.
Result<JsonValue> method_skill_estimate(LocalApi& api, const JsonValue& params) {
  const std::string path = TRY(get_required_field(params, "path"));
  const std::string kind = TRY(get_required_field(params, "kind"));
  TRY(check_document_path(path));
  TRY(check_document_kind(kind));
  const ModelChoice model = TRY(require_model(api.data_home()));
  const pricing::PriceTable prices = TRY(pricing::load_prices(api.data_home()));
  // Requests already run on the core's own pool, so the document is read right here.
  const Document document = TRY(skills::read_document_chapters(path));
  const skills::SkillCostEstimate estimate =
      skills::estimate_skill_cost(document, prices, model.model, "study", kind, "", now_ms());
  const std::vector<agent::Limit> limits = TRY(agent::current_limits(api.store()));
  JsonValue cost;
  // A cost that is missing, NaN or infinite goes out as null, which JSON can hold.
  if (estimate.cost && std::isfinite(*estimate.cost))
    cost = *estimate.cost;
  return JsonValue{{"chapters", estimate.chapters},
                   {"calls", estimate.calls},
                   {"cost", std::move(cost)},
                   {"currency", estimate.currency},
                   {"limit", day_limit(limits)}};
}

Result<JsonValue> method_skill_add(LocalApi& api, const JsonValue& params) {
  return start_skill_job(api, params);
}

Result<JsonValue> method_skill_job(LocalApi& api, const JsonValue& params) {
  return get_skill_job_status(api, TRY(get_required_field(params, "job")));
}

Result<JsonValue> method_skill_stop(LocalApi& api, const JsonValue& params) {
  return stop_skill_job(api, TRY(get_required_field(params, "job")));
}

Result<JsonValue> method_skill_show(LocalApi& api, const JsonValue& params) {
  const std::string name = TRY(get_required_field(params, "name"));
  const skills::Skill skill = TRY(skills::load_skill(api.data_home(), name));
  // nullopt reads the skill's index; chapters are read by number below.
  std::string index = TRY(skills::read_skill_file(api.data_home(), name, std::nullopt));
  JsonValue chapters = JsonValue::array();
  for (const skills::ChapterFile& chapter : skill.chapters)
    chapters.push_back({{"title", chapter.title}, {"file", chapter.file}});
  return JsonValue{{"index", std::move(index)}, {"chapters", std::move(chapters)}};
}

Result<JsonValue> method_skill_read(LocalApi& api, const JsonValue& params) {
  const std::string name = TRY(get_required_field(params, "name"));
  const std::string file = TRY(get_required_field(params, "file"));
  const skills::Skill skill = TRY(skills::load_skill(api.data_home(), name));
  // Only a file the skill lists is read, as chapter i + 1 for position i, so numbering starts at
  // 1; any other name gives "Unknown chapter".
  for (size_t i = 0; i < skill.chapters.size(); ++i)
    if (skill.chapters[i].file == file)
      return JsonValue{{"text", TRY(skills::read_skill_file(api.data_home(), name, i + 1))}};
  return fail("Unknown chapter", ErrorKind::NotFound);
}

Result<JsonValue> method_skill_active(LocalApi& api, const JsonValue& params) {
  const std::string name = TRY(get_required_field(params, "name"));
  const bool active = TRY(required_bool(params, "active", "missing `active`"));
  TRY(skills::set_skill_active(api.store(), api.data_home(), name, active));
  return ok_reply();
}

Result<JsonValue> method_skill_export(LocalApi& api, const JsonValue& params) {
  const std::string name = TRY(get_required_field(params, "name"));
  const std::string path = TRY(get_required_field(params, "path"));
  TRY(write_export_file(api, name, path));
  return ok_reply();
}

Result<JsonValue> method_skill_remove(LocalApi& api, const JsonValue& params) {
  const std::string name = TRY(get_required_field(params, "name"));
  TRY(skills::remove_skill(api.store(), api.data_home(), name));
  return ok_reply();
}

}  // namespace brenvik::app
