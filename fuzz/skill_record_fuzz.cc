#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "base/utf8.h"
#include "core/skills/skill.h"
#include "core/skills/skill_store.h"

// A skill.json from the data home: reading never crashes, a record that reads is written back to
// the same record, and the text helpers keep their bounds on any title.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto skill = brenvik::skills::parse_skill_json(text);
  if (skill) {
    auto again = brenvik::skills::parse_skill_json(brenvik::skills::skill_json_text(*skill));
    if (!again || !(*again == *skill))
      __builtin_trap();
    for (const auto& chapter : skill->chapters)
      if (brenvik::skills::is_inside_skill(chapter.file) &&
          (chapter.file.starts_with("/") || chapter.file.empty()))
        __builtin_trap();
  }
  const std::string slug = brenvik::skills::slugify(text);
  if (brenvik::count_scalars(slug) > 40 || slug.ends_with("-") || slug.starts_with("-"))
    __builtin_trap();
  const std::string clipped = brenvik::skills::clip_text(text, 80);
  if (brenvik::count_scalars(clipped) > 80 || !brenvik::is_valid_utf8(clipped))
    __builtin_trap();
  return 0;
}
