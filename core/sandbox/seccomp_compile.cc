// Build tool: compiles the sandbox helper's system-call filter for every combination of its
// options and writes the programs as a source file, so that a confined start loads a ready
// program instead of loading libseccomp and compiling the rules each time.
//
//   seccomp_compile OUTPUT.cc

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "core/sandbox/seccomp_programs.h"
#include "core/sandbox/seccomp_rules.h"

// Compiles the filter rules once for each of the kSeccompVariants option combinations, checks that
// each result is a whole number of sock_filter entries within BPF_MAXINSNS, and writes each as a
// named array. It then writes compiled_seccomp_program, which indexes a table of those arrays by
// variant and returns an empty program for any index out of range. Exit status is 2 for bad usage
// and 1 for a malformed program or a failed write.
int main(int argc, char** argv) {
  using namespace brenvik::sandbox;
  if (argc != 2) {
    std::fputs("usage: seccomp_compile OUTPUT.cc\n", stderr);
    return 2;
  }
  std::string out =
      "// Written by seccomp_compile: the sandbox helper's system-call filter, one program for\n"
      "// each combination of its options.\n"
      "#include \"core/sandbox/seccomp_programs.h\"\n\n"
      "namespace brenvik::sandbox {\n"
      "namespace {\n\n";
  std::string table;
  for (unsigned variant = 0; variant < kSeccompVariants; ++variant) {
    std::string program = compile_seccomp_rules(seccomp_options_of(variant));
    size_t count = program.size() / sizeof(sock_filter);
    if (program.size() % sizeof(sock_filter) != 0 || count > BPF_MAXINSNS) {
      std::fprintf(stderr, "seccomp_compile: program %u is malformed\n", variant);
      return 1;
    }
    // An empty result only warns, so the build goes on; its table entry keeps size 0, and
    // install_seccomp_filter returns false for that variant.
    if (count == 0)
      std::fprintf(stderr, "seccomp_compile: the rules of program %u cannot be compiled\n",
                   variant);
    std::string name = "kProgram" + std::to_string(variant);
    out += "const sock_filter " + name + "[] = {\n";
    for (size_t i = 0; i < count; ++i) {
      sock_filter insn;
      // Copied out because the string's bytes need not be aligned for sock_filter.
      std::memcpy(&insn, program.data() + i * sizeof insn, sizeof insn);
      char line[80];
      std::snprintf(line, sizeof line, "    {0x%04x, %u, %u, 0x%08xu},\n", insn.code, insn.jt,
                    insn.jf, insn.k);
      out += line;
    }
    // A zero-length array is not valid C++, so a placeholder entry keeps the array valid; the size
    // 0 in the table means it is never loaded.
    if (count == 0)
      out += "    {0, 0, 0, 0u},\n";
    out += "};\n\n";
    table += "      {" + name + ", " + std::to_string(count) + "},\n";
  }
  out +=
      "}  // namespace\n\n"
      "SeccompProgram compiled_seccomp_program(unsigned variant) {\n"
      "  static const SeccompProgram kPrograms[kSeccompVariants] = {\n" +
      table +
      "  };\n"
      "  return variant < kSeccompVariants ? kPrograms[variant] : SeccompProgram{};\n"
      "}\n\n"
      "}  // namespace brenvik::sandbox\n";
  std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
  file << out;
  file.close();
  // The check follows close() so that an error while flushing at close is caught too.
  if (!file) {
    std::fprintf(stderr, "seccomp_compile: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
