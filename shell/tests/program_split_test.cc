// The desktop program stays light for the sandbox helper and the PDF child: no window or PDF
// library among its own dependencies, each mode reached by its first argument only.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "core/documents/pdf_reader.h"
#include "shell/tests/program_run.h"

namespace brenvik::shell_test {
namespace {

namespace fs = std::filesystem;

TEST(ProgramSplit, ProgramNeedsNoWindowOrPdfLibrary) {
  auto run = run_program({"/usr/bin/readelf", "-d", BRENVIK_PROGRAM}, {});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_NE(run.out.find("(NEEDED)"), std::string::npos);
  for (const char* library :
       {"gtk", "gdk", "webkit", "javascriptcore", "soup", "poppler", "glib", "icu"})
    EXPECT_EQ(run.out.find(library), std::string::npos) << library << " in\n" << run.out;
}

// The C++ runtime linked into the program stays its own: a module binding to its copy would mix
// two runtimes' state. Weak copies of header templates compiled into our own code may be seen
// (a sanitizer runtime needs the shared library); they are the same code everywhere.
TEST(ProgramSplit, ProgramExportsNoCxxRuntime) {
  for (const char* program : {BRENVIK_PROGRAM, BRENVIK_LAUNCHER}) {
    auto run = run_program({"/usr/bin/nm", "-D", "--defined-only", program}, {});
    ASSERT_EQ(run.status, 0) << run.err;
    std::istringstream lines(run.out);
    std::string address, type, name;
    while (lines >> address >> type >> name) {
      bool runtime = name.starts_with("__cxa_") || name.starts_with("__gxx_") ||
                     (name.starts_with("_Z") && type != "W");
      EXPECT_FALSE(runtime) << program << " exports " << type << " " << name;
    }
  }
}

TEST(ProgramSplit, SandboxModesEndWithTheHelpersStatus) {
  // The same helper as the sandbox's own launcher: same status, same report, no window.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"__sandbox", "--probe"}, std::vector<std::string>{"__sandbox"}}) {
    std::vector<std::string> program = {BRENVIK_PROGRAM}, launcher = {BRENVIK_LAUNCHER};
    program.insert(program.end(), args.begin(), args.end());
    launcher.insert(launcher.end(), args.begin(), args.end());
    auto ours = run_program(program, sanitizer_env());
    auto helper = run_program(launcher, sanitizer_env());
    EXPECT_NE(ours.status, -1);
    EXPECT_EQ(ours.status, helper.status) << args.size();
    EXPECT_EQ(ours.out, helper.out);
    EXPECT_EQ(ours.err.find("display"), std::string::npos) << ours.err;
  }
}

TEST(ProgramSplit, OtherArgumentsStartTheApplication) {
  // Without a display the application says so in one line; the data home is not made.
  auto home = fs::temp_directory_path() / ("brenvik-split-" + std::to_string(::getpid()));
  fs::remove_all(home);
  auto env = sanitizer_env();
  env.push_back("BRENVIK_HOME=" + home.string());
  for (std::vector<std::string> argv :
       {std::vector<std::string>{BRENVIK_PROGRAM},
        std::vector<std::string>{BRENVIK_PROGRAM, "foo", "__sandbox"},
        std::vector<std::string>{BRENVIK_PROGRAM, "--probe"}}) {
    auto run = run_program(argv, env);
    EXPECT_EQ(run.status, 101) << argv.size();
    EXPECT_EQ(run.err, "brenvik: cannot open a display; the window needs a graphical session\n");
    EXPECT_EQ(run.out, "");
  }
  EXPECT_FALSE(fs::exists(home));
}

// A one-page PDF with one line of text, its cross-reference table at the right offsets.
std::string one_line_pdf(const std::string& line) {
  std::string content = "BT /F1 18 Tf 40 700 Td (" + line + ") Tj ET";
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
      "/Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t offset : offsets) {
    char entry[32];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    pdf += entry;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

TEST(ProgramSplit, PdfIsReadThroughTheProgramsOwnChild) {
  // The program as launcher: "brenvik __sandbox --ro <its folder> -- brenvik __pdf_text" where
  // the kernel confines, the module loaded by the child.
  ::setenv("BRENVIK_SANDBOX_LAUNCHER", BRENVIK_PROGRAM, 1);
  auto text = extract_pdf_text(one_line_pdf("Read by the confined child"));
  ::unsetenv("BRENVIK_SANDBOX_LAUNCHER");
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("Read by the confined child"), std::string::npos) << *text;
}

TEST(ProgramSplit, PdfChildAnswersOnlyForAPdf) {
  ::setenv("BRENVIK_SANDBOX_LAUNCHER", BRENVIK_PROGRAM, 1);
  auto text = extract_pdf_text("%PDF-1.4\n" + std::string(400, 'x'));
  ::unsetenv("BRENVIK_SANDBOX_LAUNCHER");
  EXPECT_EQ(text, std::nullopt);
}

}  // namespace
}  // namespace brenvik::shell_test
