#pragma once

// A skill build against a real store, real documents and the scripted mock provider, with a
// provider in front of it that counts the calls and can stop the build at a chosen call.

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/pricing/prices.h"
#include "core/providers/mock.h"
#include "core/skill_builder/builder.h"
#include "core/skills/tests/skills_fixture.h"

namespace brenvik::skills::testing {

// Passes each call on, counting them; `before` and `after` run around it with the call's
// number (from 1).
class CountingProvider final : public providers::Provider {
 public:
  explicit CountingProvider(providers::Provider& inner) : m_inner(inner) {}
  std::string_view name() const override { return "mock"; }
  Result<providers::ChatResponse> stream(const providers::ChatRequest& request,
                                         const providers::TextSink& sink,
                                         std::stop_token stop) override {
    ++calls;
    requests.push_back(request);
    if (before)
      before(calls);
    auto answer = m_inner.stream(request, sink, std::move(stop));
    if (after)
      after(calls);
    return answer;
  }

  int calls = 0;
  std::vector<providers::ChatRequest> requests;
  std::function<void(int)> before;
  std::function<void(int)> after;  // once the answer is in

 private:
  providers::Provider& m_inner;
};

// Answers every call with the given text and stop reason.
class FixedProvider final : public providers::Provider {
 public:
  FixedProvider(std::string text, std::string stop)
      : m_text(std::move(text)), m_stop(std::move(stop)) {}
  std::string_view name() const override { return "fixed"; }
  Result<providers::ChatResponse> stream(const providers::ChatRequest&, const providers::TextSink&,
                                         std::stop_token) override {
    providers::ChatResponse answer;
    answer.parts.push_back(TextPart{m_text});
    answer.stop = m_stop;
    answer.model = "mock";
    answer.usage.input = 10;
    answer.usage.output = 2;
    return answer;
  }

 private:
  std::string m_text;
  std::string m_stop;
};

inline const pricing::PriceTable& test_prices() {
  static const pricing::PriceTable table = *pricing::parse_prices(
      R"({"version": "t1", "currency": "USD", "models": [)"
      R"({"model": "mock", "from": "2020-01-01", "input": 3.00, "output": 15.00}]})");
  return table;
}

class BuilderTest : public SkillsTest {
 protected:
  // A Markdown book titled "Book" with one "## " section per (title, bytes) pair.
  fs::path make_book(const std::string& file,
                     const std::vector<std::pair<std::string, size_t>>& sections) {
    std::string text = "# Book\n";
    for (const auto& [title, bytes] : sections) {
      text += "\n## " + title + "\n\n";
      std::string body;
      for (size_t k = 0; body.size() < bytes; ++k)
        body += (body.empty() ? "" : " ") + std::string("w") + std::to_string(k % 97);
      text += body + "\n";
    }
    const fs::path path = m_dir.path() / file;
    write(path, text);
    return path;
  }

  static std::vector<providers::ScriptStep> notes_steps(size_t count,
                                                        const std::string& prefix = "Notes") {
    std::vector<providers::ScriptStep> steps;
    for (size_t k = 1; k <= count; ++k) {
      providers::ScriptStep step;
      step.text = "SUMMARY: " + prefix + " " + std::to_string(k) + ".\n## Key ideas\n\n- idea " +
                  std::to_string(k) + "\n";
      step.usage = JsonValue::parse(R"({"input": 1000, "output": 100})");
      steps.push_back(std::move(step));
    }
    return steps;
  }

  Result<Skill> build(providers::Provider& provider, const fs::path& document, SkillRequest request,
                      std::stop_token stop = {}) {
    reports.clear();
    SkillBuild job{
        .data_home = m_home,
        .progress = [this](const SkillProgress& p) { reports.push_back(p); },
        .document = document.string(),
        .store = store(),
        .provider = provider,
        .provider_name = "mock",
        .model = "mock-model",
        .prices = test_prices(),
        .request = std::move(request),
        .stop = std::move(stop),
    };
    return build_skill(job);
  }

  std::vector<SkillProgress> reports;
};

}  // namespace brenvik::skills::testing
