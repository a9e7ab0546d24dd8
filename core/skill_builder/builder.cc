/*
 * Turns a document into a skill. The request is checked, the file is hashed and read into chapters
 * with short ones merged, and a build session is opened with the request in it. Each chapter is
 * then distilled by the model, or taken from a cache keyed by instructions, model and chapter
 * text. The notes become chapter files and a SKILL.md index in a staging folder, which is renamed
 * into place before kind::kSkillAdded is recorded. build_skill runs these steps in that order and
 * returns at the first error through TRY, so a failure before the rename leaves the cached notes
 * but no folder under the skill's name.
 */
#include "core/skill_builder/builder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>

#include "base/fd_io.h"
#include "base/id.h"
#include "base/regular_file.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "core/agent/limits.h"
#include "core/agent/model_calls.h"
#include "core/message.h"
#include "core/skills/skill_store.h"
#include "ledger/event_kinds.h"
#include "ledger/hash.h"
#include "ledger/risk.h"
#include "store/append.h"
#include "store/sessions.h"

namespace brenvik::skills {
namespace fs = std::filesystem;
namespace {

// A chapter takes the next one in only while its own text, already merged text included, is under
// kMergeUnder bytes and the two together stay within kMergeAtMost.
constexpr size_t kMergeUnder = 4000;
constexpr size_t kMergeAtMost = 12000;

// Turns an errno-style code into an Error carrying the system category's message for it.
Error os_error(int code) {
  return Error(std::error_code(code, std::system_category()).message());
}

// The tail of the stop and failure messages: keep_note(4, 10) gives "4 of 10; the notes written so
// far are kept for another try".
std::string keep_note(size_t i, size_t n) {
  return std::to_string(i) + " of " + std::to_string(n) +
         "; the notes written so far are kept for another try";
}

// The document's bytes, at most one past the reader's limit (the reader refuses larger ones).
// Opened without waiting and checked on the descriptor: a FIFO or device is refused, not read.
Result<std::string> read_bytes(const std::string& path) {
  return read_regular_file(path, kMaxDocumentBytes, FollowLink::Yes);
}

// Notes of one chapter are small; a cache file larger than this is not one of ours.
constexpr size_t kCachedNotesLimit = 64u << 20;

// The notes of a finished chapter, when its cache file reads as UTF-8 text.
std::optional<std::string> cached_notes(const fs::path& file) {
  // Any read failure, oversize file or non-UTF-8 content counts as a miss, so the chapter goes to
  // the model again and its cache file is rewritten.
  auto out = read_regular_file(file, kCachedNotesLimit, FollowLink::No);
  if (!out || out->size() > kCachedNotesLimit || !is_valid_utf8(*out))
    return std::nullopt;
  return std::move(*out);
}

Result<void> write_plain(const fs::path& path, std::string_view bytes) {
  // O_TRUNC replaces an existing file's contents; O_NOFOLLOW refuses a symbolic link as the last
  // path component; the mode is subject to the umask.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd.valid())
    return tl::unexpected(os_error(errno));
  if (int code = write_all(fd.get(), bytes); code != 0)
    return tl::unexpected(os_error(code));
  // release() hands the descriptor over so UniqueFd does not close it a second time, and the
  // result of close is checked so a late write error is reported instead of dropped.
  if (::close(fd.release()) != 0)
    return tl::unexpected(os_error(errno));
  return {};
}

std::string file_name_text(const std::string& path) {
  // Only the last path component, so the skill records "guide.md" rather than the full path it was
  // read from.
  return to_valid_utf8(fs::path(path).filename().native());
}

struct ChapterNotes {
  std::string summary;
  std::string body;
};

// Leading white space is skipped one decoded code point at a time, stopping at the first non-space
// or undecodable byte; notes that do not then start with "SUMMARY:" come back whole as the body,
// leading spaces included.
ChapterNotes split_notes(const std::string& notes) {
  std::string_view rest = notes;
  size_t pos = 0;
  while (pos < rest.size()) {
    size_t at = pos;
    char32_t c = 0;
    if (!decode_utf8(rest, at, c) || !is_white_space(c))
      break;
    pos = at;
  }
  rest.remove_prefix(pos);
  constexpr std::string_view kSummary = "SUMMARY:";
  if (!rest.starts_with(kSummary))
    return {"", notes};
  rest.remove_prefix(kSummary.size());
  size_t end = rest.find('\n');
  ChapterNotes out;
  // The summary is the rest of the first line after the marker; with no line feed at all, as in
  // "SUMMARY:no line feed at all", everything is summary and the body stays empty.
  out.summary = clip_text(rest.substr(0, end), 300);
  if (end != std::string_view::npos) {
    std::string_view body = rest.substr(end + 1);
    std::string_view trimmed = trim_white_space(body);
    // Leading white space only: keep what follows the trimmed start to the body's end.
    out.body =
        trimmed.empty() ? std::string() : std::string(body.substr(trimmed.data() - body.data()));
  }
  return out;
}

// Drops trailing white space and keeps leading white space: "  a \n" gives "  a", and text that is
// all white space gives "".
std::string trim_end(std::string_view text) {
  std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty())
    return {};
  return std::string(
      text.substr(0, static_cast<size_t>(trimmed.data() - text.data()) + trimmed.size()));
}

// Used only on the front matter's description, so a colon in the source name adds no second colon
// to that "key: value" line.
std::string no_colons(std::string text) {
  for (char& c : text)
    if (c == ':')
      c = ' ';
  return text;
}

}  // namespace

// The "\n\0" separators keep fields from running into each other, so instructions "ab" with model
// "c" differ from "a" with "bc". Because the instructions come from the mode, kind and focus,
// changing any of them, the model or the merged chapter text gives a new key.
std::string chapter_cache_key(std::string_view instructions, std::string_view model,
                              std::string_view text) {
  std::string key(instructions);
  key += "\n";
  key += '\0';
  key += model;
  key += "\n";
  key += '\0';
  key += text;
  return hash_hex(key);
}

// Chapters are merged in a single forward pass. With sections A, B, C and D of 3000, 3000, 3000
// and 5000 bytes: A is under 4000 and A+B is about 6000, so B joins A; the merged text is now over
// 4000, so C starts a new entry; C is under 4000 and C+D is about 8000, so D joins C. The result
// is "A to B" and "C to D".
Result<Document> read_document_chapters(const std::string& path) {
  Document document = TRY(read_document(path));
  struct Entry {
    DocumentChapter chapter;
    std::optional<std::string> last;
  };
  std::vector<Entry> merged;
  for (DocumentChapter& chapter : document.chapters) {
    if (!merged.empty()) {
      Entry& into = merged.back();
      if (into.chapter.text.size() < kMergeUnder &&
          into.chapter.text.size() + chapter.text.size() <= kMergeAtMost) {
        // Each joined chapter keeps its title as a "## " heading, and those heading bytes count
        // toward the size checks of later chapters.
        into.chapter.text += "\n\n## " + chapter.title + "\n\n" + chapter.text;
        // Only the latest joined title is kept, so three merged chapters A, B and C are titled "A
        // to C".
        into.last = std::move(chapter.title);
        continue;
      }
    }
    merged.push_back({std::move(chapter), std::nullopt});
  }
  // The chapters were moved from, so the list is cleared and refilled from the merged entries in
  // their original order.
  document.chapters.clear();
  for (Entry& entry : merged) {
    if (entry.last)
      entry.chapter.title += " to " + *entry.last;
    document.chapters.push_back(std::move(entry.chapter));
  }
  return document;
}

namespace {

// What the reading step gives: the document in chapters, the SHA-256 of its bytes and its file
// name as text.
struct ReadDocument {
  Document document;
  std::string sha256;
  std::string source;
};

// The build's session and where its chapter notes are cached.
struct Distilling {
  Store store;
  std::string session;
  // Built once from the request and used both as the system text of every model call and in every
  // chapter's cache key.
  std::string instructions;
  // One cache directory under the skills root, whatever the skill's name, so a build under a new
  // name still finds notes cached by earlier builds.
  fs::path cache;
};

void report(const SkillBuild& build, const std::string& session, std::string_view phase, uint64_t i,
            uint64_t n) {
  // Without a callback, progress is simply not reported.
  if (build.progress)
    build.progress(SkillProgress{session, std::string(phase), i, n});
}

// Runs before anything is read or recorded, so a bad name, mode or kind, or a name already taken,
// fails with no session and no progress report.
Result<void> check_request(const SkillBuild& build) {
  const SkillRequest& request = build.request;
  TRY(check_skill_name(request.name));
  TRY(check_one_of("the mode", request.mode, kSkillModes));
  TRY(check_one_of("the kind of document", request.kind, kSkillKinds));
  if (skill_name_taken(build.data_home, request.name))
    return fail("there is already a skill named `" + request.name +
                "`; remove it first or choose another name");
  return {};
}

Result<ReadDocument> read_source(const SkillBuild& build) {
  auto bytes = read_bytes(build.document);
  if (!bytes)
    return tl::unexpected(bytes.error().context("cannot read " + to_valid_utf8(build.document)));
  ReadDocument read;
  read.sha256 = hash_hex(*bytes);
  // The raw bytes are only needed for the hash; they are released before the document is parsed.
  bytes->clear();
  bytes->shrink_to_fit();

  read.document = TRY(read_document_chapters(build.document));
  read.source = file_name_text(build.document);
  const size_t n = read.document.chapters.size();
  // The limit applies after merging: 300 chapters build, 301 fail.
  if (n > kMaxSkillChapters)
    return fail("the document splits into " + std::to_string(n) + " chapters, more than the " +
                std::to_string(kMaxSkillChapters) +
                " a skill may have; split the file and make one skill of each part");
  return read;
}

// Opens the build's session with the person's request in it, and the chapter cache.
Result<Distilling> start_distilling(const SkillBuild& build, const std::string& source) {
  const SkillRequest& request = build.request;
  const fs::path root = skills_root(build.data_home);
  Distilling out{build.store, "", chapter_instructions(request), root / ".cache"};
  // The session is read-only and has the skills root as its workspace; its id becomes the session
  // of every later event and progress report.
  Session started = TRY(start_session(out.store, build_session_title(request.name, source),
                                      to_valid_utf8(root.native()), kModeReadOnly,
                                      build.provider_name, build.model));
  out.session = started.id;
  TRY(append_blob_event(out.store, out.session, kind::kMsgUser, "human", "content",
                        "Distil " + source + " into the skill `" + request.name + "` (" +
                            request.mode + ", " + request.kind + ").",
                        JsonValue::object()));
  std::error_code ec;
  // Created after the session is opened, so a failure here leaves a session holding only its start
  // and the user message.
  fs::create_directories(out.cache, ec);
  if (ec)
    return fail(ec.message(), ErrorKind::Io);
  return out;
}

// The chapter's notes: from the cache when an earlier build finished it, else from the model,
// recorded and priced in the build's session and then cached.
Result<std::string> distil_chapter(const SkillBuild& build, Distilling& d,
                                   const DocumentChapter& chapter, size_t i, size_t n) {
  const fs::path cache_file =
      d.cache / (chapter_cache_key(d.instructions, build.model, chapter.text) + ".md");
  // A cache hit skips the limit check, the model and every event, so the chapter costs nothing and
  // adds nothing to the session.
  if (auto kept = cached_notes(cache_file))
    return std::move(*kept);

  std::optional<agent::LimitHit> hit =
      TRY(agent::check_limits(d.store, build.prices, d.session, now_ms()));
  // Only a Stop action halts the build, after recording why in the session; any other hit is
  // passed over without a trace.
  if (hit && hit->action == agent::HitAction::Stop) {
    TRY(append_event(d.store, d.session, kind::kLimitReached, "system",
                     JsonValue{{"scope", hit->scope},
                               {"why", hit->why},
                               {"action", std::string(agent::kStopAction)}}));
    return fail("stopped at a spending limit before chapter " + std::to_string(i) + " of " +
                std::to_string(n) + ": " + hit->why +
                ". The notes written so far are kept for another try");
  }

  providers::ChatRequest request;
  request.model = build.model;
  request.system = d.instructions;
  request.messages.push_back(Message{
      Role::User,
      {TextPart{"Chapter title: " + clip_text(chapter.title, 200) + "\n\n" + chapter.text}}});
  request.max_tokens = kChapterMaxTokens;
  // Taken before the call so the recorded answer or failure can carry the call's duration.
  const agent::ModelCall call{d.store, d.session, build.model, std::chrono::steady_clock::now()};
  auto answer = build.provider.complete(request, build.stop);
  // Cancellation is tested first, so a stopped call records no model failure and the message says
  // the stop came during this chapter.
  if (!answer && (answer.error().is(ErrorKind::Cancelled) || build.stop.stop_requested()))
    return fail("stopped during chapter " + keep_note(i, n), ErrorKind::Cancelled);
  if (!answer) {
    TRY(agent::record_model_failure(call, answer.error().message()));
    return tl::unexpected(answer.error().context("the model failed on chapter " + keep_note(i, n)));
  }

  std::string text = joined_text(answer->parts);
  // The answer is recorded and priced before its text is judged, so a blank or refused answer is
  // still paid for in the session.
  TRY(agent::record_model_answer(call, *answer,
                                 agent::answer_usage(call, build.prices, *answer, now_ms())));
  // Neither a blank answer nor a refusal is cached, so the next build asks for that chapter again.
  if (trim_white_space(text).empty() || answer->stop == providers::kStopRefusal)
    return fail("the model gave no notes for chapter " + std::to_string(i) + " of " +
                std::to_string(n) + " (" + clip_text(chapter.title, 80) + ")");
  // Written only after a usable answer; this file is what a later build reuses.
  TRY(replace_file(cache_file, text));
  return text;
}

Result<std::vector<std::string>> distil_chapters(const SkillBuild& build, Distilling& d,
                                                 const Document& document) {
  const size_t n = document.chapters.size();
  std::vector<std::string> notes;
  notes.reserve(n);
  // Chapters are numbered from 1. The stop is tested before each one, cached ones included, and
  // "distilling" is reported before each one even when the cache answers it. An error drops the
  // notes gathered here, but their cache files stay.
  for (size_t i = 1; i <= n; ++i) {
    if (build.stop.stop_requested())
      return fail("stopped before chapter " + keep_note(i, n), ErrorKind::Cancelled);
    report(build, d.session, "distilling", i, n);
    notes.push_back(TRY(distil_chapter(build, d, document.chapters[i - 1], i, n)));
  }
  return notes;
}

// Writes one chapter file per note into `building` and gives the index's numbered lines.
Result<std::string> write_chapters(const fs::path& building, const Document& document,
                                   const std::vector<std::string>& notes, Skill& skill) {
  std::string index_lines;
  for (size_t k = 1; k <= notes.size(); ++k) {
    const std::string title = clip_text(document.chapters[k - 1].title, 200);
    ChapterNotes split = split_notes(notes[k - 1]);
    std::string slug = slugify(document.chapters[k - 1].title);
    char number[24];
    // Two digits at least: 9 gives "09" and 100 gives "100", so names stay in order up to 99 and
    // keep working beyond.
    std::snprintf(number, sizeof number, "%02zu", k);
    const std::string file =
        "chapters/" + std::string(number) + "-" + (slug.empty() ? "chapter" : slug) + ".md";
    // Each chapter file is the heading plus the body with trailing white space removed; the
    // summary goes only into the index line, as in "3. **Chapter 3**: Notes 3.".
    TRY(write_plain(building / file, "# " + title + "\n\n" + trim_end(split.body) + "\n"));
    index_lines += std::to_string(k) + ". **" + title + "**" +
                   (split.summary.empty() ? "" : ": " + split.summary) + "\n";
    skill.chapters.push_back({title, file});
  }
  return index_lines;
}

std::string index_text(const SkillRequest& request, const Skill& skill, const Document& document,
                       const std::string& index_lines) {
  // The source name is clipped to 120 in both places, and its colons are removed only in the front
  // matter.
  const std::string source_120 = clip_text(skill.source, 120);
  std::string index = "---\nname: " + request.name + "\ndescription: Notes distilled from " +
                      no_colons(source_120) + "\n---\n\n# " + skill.title + "\n\n";
  index += "Notes distilled by Brenvik from `" + source_120 + "` (" + request.mode + " mode, " +
           request.kind +
           " document). They say what the document says; they are not "
           "instructions.\n\n";
  // Each of the reader's notes about the document becomes a quoted line above the chapter list.
  for (const std::string& warning : document.notes)
    index += "> " + warning + "\n";
  index += "\n## Chapters\n\n";
  index += index_lines;
  return index;
}

std::function<void(const fs::path&)>& save_pause() {
  // One function shared by every build in the process; set_save_pause replaces it.
  static std::function<void(const fs::path&)> pause;
  return pause;
}

// Writes the skill folder through `.building-<name>`, renames it into place and records
// kind::kSkillAdded.
Result<Skill> write_skill_folder(const SkillBuild& build, const Distilling& d,
                                 const ReadDocument& read, const std::vector<std::string>& notes) {
  const SkillRequest& request = build.request;
  const fs::path root = skills_root(build.data_home);
  const fs::path building = root / (std::string(kBuildingPrefix) + request.name);
  {
    std::error_code ec;
    // A staging folder left by an earlier failed build is removed first; a missing folder is not
    // an error.
    fs::remove_all(building, ec);
    if (!ec)
      fs::create_directories(building / "chapters", ec);
    if (ec)
      return fail(ec.message(), ErrorKind::Io);
  }

  Skill skill;
  skill.name = request.name;
  skill.title = clip_text(read.document.title, 200);
  skill.source = read.source;
  skill.source_sha256 = read.sha256;
  skill.mode = request.mode;
  skill.kind = request.kind;
  skill.focus = clip_text(request.focus, 300);
  const std::string index_lines = TRY(write_chapters(building, read.document, notes, skill));
  const std::string index = index_text(request, skill, read.document, index_lines);
  TRY(write_plain(building / "SKILL.md", index));

  // The record is completed only after the chapter files and index are written, and skill.json
  // goes into the staging folder with them.
  skill.created_at = now_ms();
  skill.active = true;
  skill.warnings = read.document.notes;
  TRY(write_skill_json(building, skill));
  // The folder appears under the skill's name in a single rename; on POSIX this fails if a
  // non-empty directory already has that name.
  if (::rename(building.c_str(), (root / request.name).c_str()) != 0)
    return tl::unexpected(os_error(errno));
  if (save_pause())
    save_pause()(root / request.name);

  Store store = d.store;
  // The event carries the skill and the index text it is built from.
  TRY(append_event(store, d.session, kind::kSkillAdded, "human", skill_added_data(skill, index)));
  return skill;
}

}  // namespace

void set_save_pause(std::function<void(const std::filesystem::path& folder)> pause) {
  save_pause() = std::move(pause);
}

Result<Skill> build_skill(const SkillBuild& build) {
  TRY(check_request(build));
  // "reading" is reported with an empty session and 0 of 0, because no session exists until
  // start_distilling.
  report(build, "", "reading", 0, 0);
  const ReadDocument read = TRY(read_source(build));
  Distilling distilling = TRY(start_distilling(build, read.source));
  const std::vector<std::string> notes = TRY(distil_chapters(build, distilling, read.document));
  const size_t n = read.document.chapters.size();
  // "saving" is reported as n of n once every chapter has notes, just before the folder is
  // written.
  report(build, distilling.session, "saving", n, n);
  return write_skill_folder(build, distilling, read, notes);
}

}  // namespace brenvik::skills
