#include "LibraryBinding.h"

#include <cstdio>

#include "StdcallCall.h"

namespace {

VMCommandLibrary g_library;
volatile LONG g_stackFaults = 0;
char g_firstStackFault[160];
OutputLog* g_currentLog = nullptr;

std::uint32_t Word(const void* pointer) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pointer));
}

template <typename Function>
std::uint32_t Checked(const char* name, Function function, std::initializer_list<std::uint32_t> arguments) {
  const StdcallResult result =
      CallStdcall(reinterpret_cast<const void*>(function), arguments.begin(),
                  static_cast<std::uint32_t>(arguments.size()));
  if (result.stackDelta != 0 && InterlockedIncrement(&g_stackFaults) == 1) {
    std::snprintf(g_firstStackFault, sizeof g_firstStackFault,
                  "%s left the stack pointer %ld bytes off (a %u-byte standard call removes its arguments)",
                  name, static_cast<long>(result.stackDelta),
                  static_cast<unsigned>(arguments.size() * 4));
  }
  return result.value;
}

template <typename Function>
bool Bind(HMODULE module, const char* name, Function* function, std::string* error) {
  *function = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  if (*function) return true;
  *error = std::string("GetProcAddress(") + name + ") failed, error " + std::to_string(GetLastError());
  return false;
}

}  // namespace

bool BindLibrary(VMCommandLibrary* library, std::string* error) {
  library->module = LoadLibraryA(LibraryName);
  if (!library->module) {
    *error = std::string("LoadLibraryA(") + LibraryName + ") failed, error " + std::to_string(GetLastError());
    return false;
  }
  return Bind(library->module, "_CommandAttach@8", &library->attach, error) &&
         Bind(library->module, "_CommandKill@8", &library->kill, error) &&
         Bind(library->module, "_CommandPing@8", &library->ping, error) &&
         Bind(library->module, "_CommandRun@28", &library->run, error);
}

const VMCommandLibrary& Library() { return g_library; }
void SetLibrary(const VMCommandLibrary& library) { g_library = library; }

void* CallAttach(std::uint32_t attachTarget, std::uint32_t unitId, DWORD* lastError) {
  SetLastError(0);
  const std::uint32_t handle = Checked("CommandAttach", g_library.attach, {attachTarget, unitId});
  *lastError = GetLastError();
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(handle));
}

std::uint32_t CallKill(void* channel, std::uint32_t unitId) {
  return Checked("CommandKill", g_library.kill, {Word(channel), unitId});
}

std::uint32_t CallPing(void* channel, std::uint32_t unitId) {
  return Checked("CommandPing", g_library.ping, {Word(channel), unitId});
}

std::uint32_t CallRun(void* channel, std::uint32_t unitId, std::int32_t argc, const char* const* argv,
                      OutputCallbackFunction onOutput, std::uint32_t reserved, std::uint32_t* exitCode) {
  return Checked("CommandRun", g_library.run,
                 {Word(channel), unitId, static_cast<std::uint32_t>(argc), Word(argv),
                  Word(reinterpret_cast<const void*>(onOutput)), reserved, Word(exitCode)});
}

void ExpectNoStackFaults(CaseContext& context) {
  const LONG faults = InterlockedExchange(&g_stackFaults, 0);
  if (faults) context.Fail(std::to_string(faults) + " stack fault(s); first: " + g_firstStackFault);
}

OutputLog::OutputLog() : first_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
  InitializeCriticalSection(&lock_);
  g_currentLog = this;
}

OutputLog::~OutputLog() {
  g_currentLog = nullptr;
  CloseHandle(first_);
  DeleteCriticalSection(&lock_);
}

void __stdcall OutputLog::Collect(const char* text) {
  OutputLog* log = g_currentLog;
  if (!log) return;
  EnterCriticalSection(&log->lock_);
  log->texts_.emplace_back(text);
  log->argumentSlots_.push_back(reinterpret_cast<std::uintptr_t>(&text));
  LeaveCriticalSection(&log->lock_);
  SetEvent(log->first_);
}

std::vector<std::string> OutputLog::Texts() {
  EnterCriticalSection(&lock_);
  std::vector<std::string> copy = texts_;
  LeaveCriticalSection(&lock_);
  return copy;
}

bool OutputLog::ArgumentSlotsAgree() {
  EnterCriticalSection(&lock_);
  bool agree = true;
  for (std::uintptr_t slot : argumentSlots_) agree = agree && slot == argumentSlots_.front();
  LeaveCriticalSection(&lock_);
  return agree;
}

bool OutputLog::AwaitFirst(DWORD milliseconds) {
  return WaitForSingleObject(first_, milliseconds) == WAIT_OBJECT_0;
}
