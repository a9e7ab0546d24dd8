// skill-build: builds a skill from a document with the scripted mock, printing each progress
// report as a JSON line, then the skill (or the error).
// skill-export: writes a stored skill as a ZIP archive.

#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stop_token>

#include "base/json_writer.h"
#include "core/pricing/prices.h"
#include "core/providers/mock.h"
#include "core/skill_builder/builder.h"
#include "core/skills/skill_store.h"
#include "harness/harness.h"

namespace brenvik::harness {
namespace {

// Sets the stop once `stop_after` calls have been answered.
class StoppingProvider final : public providers::Provider {
 public:
  // Stores references only, so both `inner` and `stop` must outlive this object;
  // skill_build_command declares both before the provider.
  StoppingProvider(providers::Provider& inner, std::stop_source& stop, uint64_t stop_after)
      : m_inner(inner), m_stop(stop), m_stop_after(stop_after) {}
  // Always reports "mock", whatever the wrapped provider's own name is.
  std::string_view name() const override { return "mock"; }
  Result<providers::ChatResponse> stream(const providers::ChatRequest& request,
                                         const providers::TextSink& sink,
                                         std::stop_token stop) override {
    // The inner answer completes before the count rises, so the stop is requested only after the
    // stop_after-th answer, and that answer is still returned. With stop_after 2, the first call
    // leaves the count at 1, and the second call reaches 2 and requests the stop.
    auto answer = m_inner.stream(request, sink, std::move(stop));
    // The count is raised before the comparison and starts from 1, so a stop_after of 0 never
    // matches and the stop is never requested.
    if (++m_answered == m_stop_after)
      m_stop.request_stop();
    return answer;
  }

 private:
  providers::Provider& m_inner;
  std::stop_source& m_stop;
  uint64_t m_stop_after;
  uint64_t m_answered = 0;
};

// A delay past a century would overflow the waits that take it.
constexpr uint64_t kLongestMs = 100ULL * 366 * 24 * 60 * 60 * 1000;

// An absent option gives `fallback`; otherwise the whole text must parse as an unsigned decimal
// number no greater than `highest`.
Result<uint64_t> whole_number(Args& args, std::string_view name, uint64_t fallback,
                              uint64_t highest = UINT64_MAX) {
  auto text = TRY(args.option(name));
  if (!text)
    return fallback;
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  // The range check comes before the format check. "99999999999999999999x" overflows, so it gets
  // the range message even though trailing text follows the digits.
  if (error == std::errc::result_out_of_range || (error == std::errc() && value > highest))
    return fail("option `" + std::string(name) + "` must lie between 0 and " +
                std::to_string(highest));
  // Catches text that does not start with a digit ("", "-1", "+5") and digits followed by more
  // text ("12x", where parsing stops at 'x').
  if (error != std::errc() || end != text->data() + text->size())
    return fail("option `" + std::string(name) + "` needs a whole number");
  return value;
}

// Reads every option first and then calls positional(0), so any stray word or unknown option fails
// before any file or store is touched.
Result<nlohmann::json> skill_build_command(Args& args) {
  const std::string data = TRY(args.required("--data"));
  const std::string script_path = TRY(args.required("--script"));
  skills::SkillRequest request;
  const std::string document = TRY(args.required("--document"));
  request.name = TRY(args.required("--name"));
  request.mode = TRY(args.required("--mode"));
  request.kind = TRY(args.required("--kind"));
  request.focus = TRY(args.option("--focus")).value_or("");
  // The default of 0 means no stop is ever requested; see StoppingProvider::stream.
  const uint64_t stop_after = TRY(whole_number(args, "--stop-after-calls", 0));
  // Capped at kLongestMs, so a larger delay is refused here with the range message.
  const uint64_t word_delay = TRY(whole_number(args, "--word-delay-ms", 0, kLongestMs));
  TRY(args.positional(0));

  const std::string script = TRY(read_input_file(script_path));
  providers::MockProvider mock(TRY(providers::parse_script(script)), word_delay);
  std::stop_source stop;
  // The same stop_source whose token goes into build.stop below, so the builder sees the stop
  // right after the configured answer.
  StoppingProvider provider(mock, stop, stop_after);
  Store store = TRY(open_data(data));
  const pricing::PriceTable prices = TRY(pricing::load_prices(data));

  const skills::SkillBuild build{
      .data_home = data,
      .progress =
          [](const skills::SkillProgress& report) {
            // Writes one JSON object per report and flushes it at once, so a reader sees each line
            // before the build returns; the final skill is printed after these lines.
            std::string line;
            JsonWriter(line)
                .begin_object()
                .key("session")
                .string(report.session)
                .key("phase")
                .string(report.phase)
                .key("chapter")
                .unsigned_integer(report.chapter)
                .key("chapters")
                .unsigned_integer(report.chapters)
                .end_object();
            std::fputs((line + "\n").c_str(), stdout);
            std::fflush(stdout);
          },
      .document = document,
      .store = store,
      .provider = provider,
      .provider_name = "mock",
      .model = "mock",
      .prices = prices,
      .request = request,
      .stop = stop.get_token(),
  };
  skills::Skill skill = TRY(skills::build_skill(build));
  // The skill's JSON text is parsed back into a JSON value so that run_main prints it like any
  // other result.
  return nlohmann::json::parse(skills::skill_json_text(skill));
}

Result<nlohmann::json> skill_export_command(Args& args) {
  const std::string data = TRY(args.required("--data"));
  // The two positional words are the stored skill's name and the archive path; the reply echoes
  // the path.
  const auto words = TRY(args.positional(2));
  TRY(skills::export_skill(data, words[0], words[1]));
  return nlohmann::json{{"exported", words[1]}};
}

Registration build_registration{
    "skill-build",
    "skill-build --data DIR --script MOCK.json --document FILE --name NAME --mode MODE --kind "
    "KIND [--focus TEXT] [--stop-after-calls N] [--word-delay-ms MS]",
    &skill_build_command};
Registration export_registration{"skill-export", "skill-export --data DIR NAME FILE",
                                 &skill_export_command};

}  // namespace
}  // namespace brenvik::harness
