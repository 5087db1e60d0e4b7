// The built DLL's file, read as the loader reads it: a 32-bit x86 DLL whose
// export table holds exactly the four decorated names at ordinals 1-4 and
// whose imports name only the system's own DLLs, so it loads on a bare
// Windows without the compiler's runtime DLLs.
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "CaseRunner.h"
#include "LibraryBinding.h"

namespace {

// The system DLLs the library may import from.
const char* const AllowedImports[] = {"kernel32.dll", "msvcrt.dll"};

struct ExpectedExport {
  const char* name;
  WORD ordinal;
};

const ExpectedExport ExpectedExports[] = {
    {"_CommandAttach@8", 1},
    {"_CommandKill@8", 2},
    {"_CommandPing@8", 3},
    {"_CommandRun@28", 4},
};

// The DLL's bytes with bounds-checked access by relative virtual address.
class PeFile {
 public:
  bool Load(const std::string& path, std::string* error) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      *error = "cannot open " + path + ", error " + std::to_string(GetLastError());
      return false;
    }
    const DWORD size = GetFileSize(file, nullptr);
    bytes_.resize(size == INVALID_FILE_SIZE ? 0 : size);
    DWORD read = 0;
    const BOOL ok = !bytes_.empty() && ReadFile(file, bytes_.data(), size, &read, nullptr) && read == size;
    CloseHandle(file);
    if (!ok) {
      *error = "cannot read " + path;
      return false;
    }
    const auto* dos = At<IMAGE_DOS_HEADER>(0);
    if (!dos || dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew < 0) {
      *error = "no DOS header";
      return false;
    }
    nt_ = At<IMAGE_NT_HEADERS32>(static_cast<DWORD>(dos->e_lfanew));
    if (!nt_ || nt_->Signature != IMAGE_NT_SIGNATURE || nt_->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
      *error = "no 32-bit PE header";
      return false;
    }
    const DWORD sectionsAt = static_cast<DWORD>(dos->e_lfanew) + offsetof(IMAGE_NT_HEADERS32, OptionalHeader) +
                             nt_->FileHeader.SizeOfOptionalHeader;
    for (WORD i = 0; i < nt_->FileHeader.NumberOfSections; ++i) {
      const auto* section = At<IMAGE_SECTION_HEADER>(sectionsAt + i * sizeof(IMAGE_SECTION_HEADER));
      if (!section) {
        *error = "section table cut short";
        return false;
      }
      sections_.push_back(*section);
    }
    return true;
  }

  const IMAGE_NT_HEADERS32& Headers() const { return *nt_; }

  const IMAGE_DATA_DIRECTORY& Directory(int index) const { return nt_->OptionalHeader.DataDirectory[index]; }

  // The object at a relative virtual address, or null outside the file.
  template <typename T>
  const T* AtRva(DWORD rva, DWORD count = 1) const {
    for (const IMAGE_SECTION_HEADER& section : sections_) {
      if (rva >= section.VirtualAddress && rva - section.VirtualAddress < section.SizeOfRawData) {
        return At<T>(section.PointerToRawData + (rva - section.VirtualAddress), count);
      }
    }
    return nullptr;
  }

  // A NUL-terminated string at an address; empty when it runs off the file.
  std::string StringAt(DWORD rva) const {
    const char* text = AtRva<char>(rva);
    if (!text) return {};
    const char* end = reinterpret_cast<const char*>(bytes_.data() + bytes_.size());
    const char* nul = std::find(text, end, '\0');
    return nul == end ? std::string() : std::string(text, nul);
  }

 private:
  template <typename T>
  const T* At(DWORD offset, DWORD count = 1) const {
    if (offset > bytes_.size() || (bytes_.size() - offset) / sizeof(T) < count) return nullptr;
    return reinterpret_cast<const T*>(bytes_.data() + offset);
  }

  std::vector<unsigned char> bytes_;
  const IMAGE_NT_HEADERS32* nt_ = nullptr;
  std::vector<IMAGE_SECTION_HEADER> sections_;
};

std::string LibraryPath() {
  char path[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string folder(path, length);
  return folder.substr(0, folder.find_last_of("\\/") + 1) + LibraryName;
}

bool LoadLibraryFile(CaseContext& context, PeFile* pe) {
  std::string error;
  if (pe->Load(LibraryPath(), &error)) return true;
  context.Fail(error);
  return false;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

void ImageIsX86Dll(CaseContext& context) {
  PeFile pe;
  if (!LoadLibraryFile(context, &pe)) return;
  context.ExpectEqual("machine", pe.Headers().FileHeader.Machine, IMAGE_FILE_MACHINE_I386);
  context.Expect(pe.Headers().FileHeader.Characteristics & IMAGE_FILE_DLL, "the image is not marked as a DLL");
}

void ExportTableHoldsExactlyTheFourNames(CaseContext& context) {
  PeFile pe;
  if (!LoadLibraryFile(context, &pe)) return;
  const IMAGE_DATA_DIRECTORY& directory = pe.Directory(IMAGE_DIRECTORY_ENTRY_EXPORT);
  const auto* exports = pe.AtRva<IMAGE_EXPORT_DIRECTORY>(directory.VirtualAddress);
  if (!directory.VirtualAddress || !exports) {
    context.Fail("no export directory");
    return;
  }
  context.ExpectEqual("library name in the export table", {pe.StringAt(exports->Name)}, {LibraryName});
  context.ExpectEqual("ordinal base", exports->Base, 1);
  context.ExpectEqual("number of functions", exports->NumberOfFunctions, 4);
  const DWORD count = exports->NumberOfNames;
  const auto* names = pe.AtRva<DWORD>(exports->AddressOfNames, count);
  const auto* ordinals = pe.AtRva<WORD>(exports->AddressOfNameOrdinals, count);
  const auto* functions = pe.AtRva<DWORD>(exports->AddressOfFunctions, exports->NumberOfFunctions);
  if (!names || !ordinals || !functions) {
    context.Fail("export tables lie outside the file");
    return;
  }

  std::vector<std::string> actual;
  std::vector<std::string> expected;
  for (DWORD i = 0; i < count; ++i) {
    const DWORD ordinal = exports->Base + ordinals[i];
    actual.push_back(pe.StringAt(names[i]) + " @" + std::to_string(ordinal));
    if (ordinals[i] < exports->NumberOfFunctions) {
      const DWORD rva = functions[ordinals[i]];
      context.Expect(rva < directory.VirtualAddress || rva - directory.VirtualAddress >= directory.Size,
                     pe.StringAt(names[i]) + " is a forwarder, not code of the library");
    }
  }
  for (const ExpectedExport& entry : ExpectedExports) {
    expected.push_back(std::string(entry.name) + " @" + std::to_string(entry.ordinal));
  }
  context.ExpectEqual("exported names and ordinals", actual, expected);
}

void ImportsNameOnlySystemDlls(CaseContext& context) {
  PeFile pe;
  if (!LoadLibraryFile(context, &pe)) return;
  const IMAGE_DATA_DIRECTORY& directory = pe.Directory(IMAGE_DIRECTORY_ENTRY_IMPORT);
  std::vector<std::string> imported;
  for (DWORD at = directory.VirtualAddress;; at += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
    const auto* descriptor = pe.AtRva<IMAGE_IMPORT_DESCRIPTOR>(at);
    if (!descriptor) {
      context.Fail("import table runs off the file");
      return;
    }
    if (!descriptor->Name) break;
    imported.push_back(Lower(pe.StringAt(descriptor->Name)));
  }
  const auto allowed = [](const std::string& name) {
    return std::any_of(std::begin(AllowedImports), std::end(AllowedImports),
                       [&](const char* system) { return name == system; });
  };
  for (const std::string& name : imported) {
    context.Expect(allowed(name), "imports " + name + ", which a bare Windows lacks; all imports: " + Describe(imported));
  }
  context.Expect(std::find(imported.begin(), imported.end(), "kernel32.dll") != imported.end(),
                 "no import from kernel32.dll; imports: " + Describe(imported));
  context.ExpectEqual("delay-load imports", pe.Directory(IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT).Size, 0);
}

// A host program binds by the decorated names; by ordinal it gets the same
// functions, and the undecorated names are not there.
void BindingMatchesTheTable(CaseContext& context) {
  const HMODULE module = Library().module;
  if (!module || !Library().attach || !Library().kill || !Library().ping || !Library().run) {
    context.Fail("the DLL did not load or bind by its decorated names");
    return;
  }
  for (const ExpectedExport& entry : ExpectedExports) {
    const FARPROC byName = GetProcAddress(module, entry.name);
    const FARPROC byOrdinal = GetProcAddress(module, MAKEINTRESOURCEA(entry.ordinal));
    context.Expect(byName && byName == byOrdinal,
                   std::string(entry.name) + " by name and by ordinal " + std::to_string(entry.ordinal) +
                       " differ");
  }
  for (const char* plain : {"CommandAttach", "CommandKill", "CommandPing", "CommandRun", "DllMain"}) {
    context.Expect(!GetProcAddress(module, plain), std::string("undecorated name exported: ") + plain);
  }
}

}  // namespace

const std::vector<TestCase>& ModuleTableCases() {
  static const std::vector<TestCase> cases = {
      {"tables", "ImageIsX86Dll", ImageIsX86Dll},
      {"tables", "ExportTableHoldsExactlyTheFourNames", ExportTableHoldsExactlyTheFourNames},
      {"tables", "ImportsNameOnlySystemDlls", ImportsNameOnlySystemDlls},
      {"tables", "BindingMatchesTheTable", BindingMatchesTheTable},
  };
  return cases;
}
