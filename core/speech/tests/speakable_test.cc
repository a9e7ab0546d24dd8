#include "core/speech/speakable.h"

#include <gtest/gtest.h>

namespace brenvik::speech {
namespace {

TEST(Speakable, MarkdownBecomesWords) {
  const std::pair<const char*, const char*> cases[] = {
      {"## Plan\r\n- **Buy** milk\n```sh\nrm -rf /\necho hi\n```\n| a | b |\n", "Plan Buy milk"},
      {"See https://example.com/x and http://a.b now", "See and now"},
      {"Read [the docs](https://example.com) please",
       "Read [the docs](https://example.com) please"},
      {"snake_case_name and `code` and #tag", "snakecasename and code and tag"},
      {"1. first\n2. second", "1. first 2. second"},
      {"> quoted\n---\n***\n  * nested", "quoted nested"},
      {"```\nunclosed fence\nstill code", ""},
      {"~~~\nnot a fence\n~~~", "~~~ not a fence ~~~"},
      {"```py ignored\ncode\n``` trailing\nafter", "after"},
      {"word\u00a0next\u3000third", "word next third"},
      {"**\n__ ``", ""},
      {"", ""},
  };
  for (const auto& [markdown, spoken] : cases)
    EXPECT_EQ(speakable_text(markdown), spoken) << markdown;
}

TEST(Speakable, LongTextsEndAtASentence) {
  std::string late(3500, 'a');
  late[2399] = '.';
  late[100] = '!';
  EXPECT_EQ(speakable_text(late), late.substr(0, 2400));

  std::string early(3500, 'a');
  early[999] = '.';
  EXPECT_EQ(speakable_text(early), early.substr(0, 3000));

  // Characters, not bytes, decide the cut; "é" is two bytes.
  std::string wide;
  for (int i = 0; i < 3100; ++i)
    wide += "\xC3\xA9";
  EXPECT_EQ(speakable_text(wide), wide.substr(0, 6000));
}

}  // namespace
}  // namespace brenvik::speech
