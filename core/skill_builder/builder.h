#pragma once
// The skill builder: a document read into chapters, each chapter distilled by the model into
// notes (one call at a time, without streaming), the notes kept in a cache shared by all builds,
// and the skill folder written through `.building-<name>` and renamed into place. Every model
// call is recorded and priced in a session of the build's own.
//
// A failed or stopped build keeps the cache of every finished chapter; a new build of the same
// document with the same mode, kind, focus and model calls the model only for the rest.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>

#include "base/result.h"
#include "core/documents/document.h"
#include "core/pricing/prices.h"
#include "core/providers/provider.h"
#include "core/skills/instructions.h"
#include "core/skills/skill.h"
#include "store/store.h"

namespace brenvik::skills {

inline constexpr size_t kMaxSkillChapters = 300;
inline constexpr uint32_t kChapterMaxTokens = 4000;

// One progress report: "reading" (no session yet), "distilling" before each chapter (cached ones
// too), "saving" after the last.
struct SkillProgress {
  std::string session;
  std::string phase;
  uint64_t chapter = 0;
  uint64_t chapters = 0;
  bool operator==(const SkillProgress&) const = default;
};

// Everything one build is given. The callback runs on the build's thread.
struct SkillBuild {
  std::filesystem::path data_home;
  std::function<void(const SkillProgress&)> progress;
  std::string document;  // the document's path
  Store store;
  providers::Provider& provider;
  std::string provider_name;
  std::string model;
  const pricing::PriceTable& prices;
  SkillRequest request;
  // Tested before each chapter and raced against each model call, nowhere else.
  std::stop_token stop;
};

// The document with short chapters merged: a chapter joins the one before while that one's text
// is under 4,000 bytes and both together are at most 12,000 ("\n\n## {title}\n\n{text}"); a
// chapter that took others in is titled "{first} to {last}". The reader's error as it is.
Result<Document> read_document_chapters(const std::string& path);

// Builds the skill and returns its record, or an error whose text is shown to the person. When a
// spending limit stopped the build, kind::kLimitReached is in the build session before the error.
Result<Skill> build_skill(const SkillBuild& build);

// Never set by the program: tests stop a build here, once its folder is in place under the
// skill's name and before kind::kSkillAdded is recorded, to kill the process at that moment. Set
// before any build runs.
void set_save_pause(std::function<void(const std::filesystem::path& folder)> pause);

// The cache key of one chapter: SHA-256 of "{instructions}\n\0{model}\n\0{text}" in hex.
std::string chapter_cache_key(std::string_view instructions, std::string_view model,
                              std::string_view text);

}  // namespace brenvik::skills
