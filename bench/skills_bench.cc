// Skills: the prompt section of 200 skills beside reading their records' bytes, and a build of a
// 100-chapter document, fresh and fully cached, beside reading that document's chapters alone.
// The differences divided by 100 are what a chapter costs in ledger, cache and files.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "bench/bench_support.h"
#include "core/providers/mock.h"
#include "core/skill_builder/builder.h"
#include "core/skills/instructions.h"
#include "core/skills/skill.h"
#include "store/open.h"

namespace brenvik {
namespace {

namespace fs = std::filesystem;
constexpr int kSkills = 200;
constexpr int kChapters = 100;

// Returns one temporary folder for the whole process. The static lambda runs only on the first
// call, and mkdtemp rewrites the XXXXXX in `pattern` in place, so the same string then names the
// folder it made.
const fs::path& scratch() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "skills-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
      fatal("mkdtemp");
    return fs::path(pattern);
  }();
  return dir;
}

// Removes the scratch folder and everything in it at main's end, ignoring errors. If no benchmark
// touched scratch() before, this call makes the folder first and then removes it.
struct ScratchCleanup {
  ~ScratchCleanup() {
    std::error_code ec;
    fs::remove_all(scratch(), ec);
  }
};

// Builds the skills home once and shares it across runs: 200 skill folders, each with 12 chapters.
// Every third skill (k = 0, 3, 6…) has a focus, and every tenth (k = 0, 10, 20…) is inactive, so
// 180 of the 200 are active.
const fs::path& prompt_home() {
  static const fs::path home = [] {
    fs::path dir = scratch() / "prompt-home";
    for (int k = 0; k < kSkills; ++k) {
      skills::Skill skill;
      skill.name = "skill-" + std::to_string(k);
      skill.title = "A book about subject " + std::to_string(k);
      skill.source = "book-" + std::to_string(k) + ".epub";
      skill.source_sha256 = std::string(64, 'a');
      skill.mode = "study";
      skill.kind = "technical";
      skill.focus = k % 3 == 0 ? "error handling and retries" : "";
      for (int c = 1; c <= 12; ++c)
        skill.chapters.push_back(
            {"Chapter " + std::to_string(c), "chapters/" + std::to_string(c) + "-chapter.md"});
      skill.active = k % 10 != 0;
      fs::create_directories(dir / "skills" / skill.name);
      if (!skills::write_skill_json(dir / "skills" / skill.name, skill))
        fatal("write skill.json");
    }
    return dir;
  }();
  return home;
}

// Times the whole prompt section over the shared home; main sets it beside the plain byte read
// below.
void BM_SkillsPromptSection(benchmark::State& state) {
  const fs::path& home = prompt_home();
  for (auto _ : state)
    benchmark::DoNotOptimize(skills::skills_prompt_section(home));
}
BENCHMARK(BM_SkillsPromptSection);

// The baseline: the folder listed and every skill.json read, nothing parsed.
void BM_ReadSkillJsonBytes(benchmark::State& state) {
  const fs::path& home = prompt_home();
  // A skill.json longer than 8192 bytes is read in several calls; only the byte total is kept, so
  // nothing gets parsed.
  char buffer[8192];
  for (auto _ : state) {
    size_t total = 0;
    for (const auto& entry : fs::directory_iterator(home / "skills")) {
      int fd = ::open((entry.path() / "skill.json").c_str(), O_RDONLY | O_CLOEXEC);
      ssize_t n;
      while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        total += static_cast<size_t>(n);
      ::close(fd);
    }
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_ReadSkillJsonBytes);

// Writes the book once: a top heading, then 100 "## Chapter k" sections, each with 1300 words
// cycling w0…w88.
const fs::path& book() {
  static const fs::path path = [] {
    fs::path file = scratch() / "book.md";
    std::ofstream out(file, std::ios::binary);
    out << "# Book\n";
    for (int k = 1; k <= kChapters; ++k) {
      out << "\n## Chapter " << k << "\n\n";
      for (int w = 0; w < 1300; ++w)
        out << "w" << (w % 89) << ' ';
      out << '\n';
    }
    return file;
  }();
  return path;
}

// Stops the run unless the reader finds exactly kChapters chapters, so this baseline reads the
// same split the builds work on.
void BM_ReadDocumentChapters(benchmark::State& state) {
  for (auto _ : state) {
    auto document = skills::read_document_chapters(book().string());
    if (!document || document->chapters.size() != kChapters)
      fatal("the book does not read as 100 chapters");
    benchmark::DoNotOptimize(document);
  }
}
BENCHMARK(BM_ReadDocumentChapters)->Unit(benchmark::kMillisecond);

// One scripted step for each chapter, each with the same text and a usage of 1500 input and 200
// output.
std::vector<providers::ScriptStep> answers() {
  std::vector<providers::ScriptStep> steps(kChapters);
  for (auto& step : steps) {
    step.text = "SUMMARY: What the chapter covers.\n## Key ideas\n\n- one idea\n- another idea\n";
    step.usage = JsonValue::parse(R"({"input": 1500, "output": 200})");
  }
  return steps;
}

void build_loop(benchmark::State& state, bool cached) {
  const fs::path home = scratch() / (cached ? "cached-home" : "fresh-home");
  fs::create_directories(home);
  auto store = open_store((home / "brenvik.db").string(), bench::bench_key());
  if (!store)
    fatal("open store");
  const pricing::PriceTable& prices = pricing::shipped_prices();
  // Shared by both variants and by every time the library calls them, so names go w1, b2, b3… and
  // no build lands on an earlier skill's folder.
  static int round = 0;  // the function runs more than once; names stay unique
  auto run = [&](const std::string& name) {
    providers::MockProvider mock(answers(), 0);
    skills::SkillBuild build{
        .data_home = home,
        .progress = {},
        .document = book().string(),
        .store = *store,
        .provider = mock,
        .provider_name = "mock",
        .model = "mock",
        .prices = prices,
        .request = {name, "study", "technical", ""},
        .stop = {},
    };
    if (auto built = skills::build_skill(build); !built)
      fatal("build failed: " + built.error().message());
  };
  // The warm-up build fills the cache outside the timed loop; its skill folder is removed, but its
  // cache entries stay for the timed builds.
  if (cached) {
    const std::string warm = "w" + std::to_string(++round);
    run(warm);
    std::error_code ec;
    fs::remove_all(home / "skills" / warm, ec);
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    if (!cached)
      fs::remove_all(home / "skills" / ".cache", ec);
    const std::string name = "b" + std::to_string(++round);
    state.ResumeTiming();
    run(name);
    state.PauseTiming();
    fs::remove_all(home / "skills" / name, ec);
    state.ResumeTiming();
  }
}

void BM_BuildFresh(benchmark::State& state) {
  build_loop(state, false);
}
void BM_BuildCached(benchmark::State& state) {
  build_loop(state, true);
}
BENCHMARK(BM_BuildFresh)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildCached)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brenvik

int main(int argc, char** argv) {
  // Declared before the benchmarks run, so the scratch folder is removed only after all of them
  // and the summary have finished.
  brenvik::ScratchCleanup cleanup;
  return brenvik::bench::run_benchmarks(argc, argv, [](const brenvik::bench::BaselineReporter& r) {
    r.print_ratio("BM_SkillsPromptSection", "BM_ReadSkillJsonBytes");
    r.print_ratio("BM_BuildFresh", "BM_ReadDocumentChapters");
    r.print_ratio("BM_BuildCached", "BM_ReadDocumentChapters");
    auto read = r.seconds("BM_ReadDocumentChapters");
    // Gives the cost per chapter beyond the read. For example, a 1.2 s build beside a 0.2 s read
    // gives (1.2 − 0.2) × 1000 / 100 = 10 ms a chapter.
    for (const char* name : {"BM_BuildFresh", "BM_BuildCached"}) {
      auto built = r.seconds(name);
      if (read && built)
        std::printf("%-32s %.3f ms a chapter beyond reading the document\n", name,
                    (*built - *read) * 1000.0 / brenvik::kChapters);
    }
  });
}
