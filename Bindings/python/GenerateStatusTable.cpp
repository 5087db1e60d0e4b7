// Writes the Python module qvcommand/_status.py from the project's one
// status table, so the binding's names and sentences are never a copy.
//
//   qv-status-table-py OUTPUT
#include <cstdio>
#include <fstream>
#include <string>

#include "StatusTable.h"

namespace {

// A Python string literal in double quotes.
std::string Quoted(const char* text) {
  std::string quoted = "\"";
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c == '\\' || *c == '"') {
      quoted += '\\';
    }
    quoted += *c;
  }
  return quoted + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: qv-status-table-py OUTPUT\n", stderr);
    return 2;
  }
  std::ofstream out(argv[1]);
  out << "# Generated at build time from Source/Status/StatusTable.h; do not edit.\n"
         "\"\"\"Status numbers: each Win32 name and sentence, by number.\"\"\"\n\n"
         "STATUS = {\n";
#define QV_STATUS_ENTRY(number, name, sentence) \
  out << "    " << (number) << ": (" << Quoted(#name) << ", " << Quoted(sentence) << "),\n";
  QV_STATUS_TABLE(QV_STATUS_ENTRY)
#undef QV_STATUS_ENTRY
  out << "}\n";
  out.close();
  if (!out) {
    std::fprintf(stderr, "qv-status-table-py: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
