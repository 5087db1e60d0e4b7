// The C interface: arguments checked, the C++ called, its result copied
// out; nothing is thrown across.
#include <cerrno>
#include <new>

#include "TransferWire.h"
#include "Transfers.h"

namespace {

using qv::host::Result;

int Finish(const Result& result, QvFailure* failure) {
  if (!result.Ok()) {
    qv::host::CopyOut(result, failure);
  }
  return result.outcome;
}

template <typename Call>
int Guarded(QvFailure* failure, Call call) {
  try {
    return Finish(call(), failure);
  } catch (const std::bad_alloc&) {
    Result result = qv::host::Failed(QV_FAILED_LOCAL, "out of memory");
    result.localErrno = ENOMEM;
    return Finish(result, failure);
  }
}

Result Usage(const char* what) { return qv::host::Failed(QV_FAILED_USAGE, what); }

}  // namespace

extern "C" {

int QvIsReservedProgram(const char* program) {
  return program != nullptr && program[0] == qv::transfer::OperationMarker ? 1 : 0;
}

int QvRun(void* channel, uint32_t unit, int argc, const char* const* argv, const QvRunOptions* options,
          QvOutputSink sink, void* context, uint32_t* exitCode, QvFailure* failure) {
  return Guarded(failure, [&]() -> Result {
    if (channel == nullptr || argc <= 0 || argv == nullptr) {
      return Usage("a run needs a channel and a program");
    }
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) {
      if (argv[i] == nullptr) {
        return Usage("a null argument");
      }
      args.emplace_back(argv[i]);
    }
    std::uint32_t code = 0;
    Result result = qv::host::RunCommand(channel, unit, args, options, qv::host::OutputTarget{sink, context}, code);
    if (result.Ok() && exitCode != nullptr) {
      *exitCode = code;
    }
    return result;
  });
}

int QvPut(void* channel, uint32_t unit, const char* localPath, const char* remotePath, int32_t mode,
          QvProgress progress, void* context, QvFailure* failure) {
  return Guarded(failure, [&]() -> Result {
    if (channel == nullptr || localPath == nullptr || remotePath == nullptr || remotePath[0] == '\0') {
      return Usage("a put needs a channel, a local path and a remote path");
    }
    return qv::host::PutFile(channel, unit, localPath, remotePath, mode, qv::host::Progress{progress, context});
  });
}

int QvGet(void* channel, uint32_t unit, const char* remotePath, const char* localPath, QvProgress progress,
          void* context, QvFailure* failure) {
  return Guarded(failure, [&]() -> Result {
    if (channel == nullptr || localPath == nullptr || remotePath == nullptr || remotePath[0] == '\0' ||
        localPath[0] == '\0') {
      return Usage("a get needs a channel, a remote path and a local path");
    }
    return qv::host::GetFile(channel, unit, remotePath, localPath, qv::host::Progress{progress, context});
  });
}

int QvPutTree(void* channel, uint32_t unit, const char* localPath, const char* remotePath, QvProgress progress,
              QvNotice notice, void* context, QvFailure* failure) {
  return Guarded(failure, [&]() -> Result {
    if (channel == nullptr || localPath == nullptr || remotePath == nullptr || localPath[0] == '\0' ||
        remotePath[0] == '\0') {
      return Usage("a tree put needs a channel, a local directory and a remote path");
    }
    return qv::host::PutTree(channel, unit, localPath, remotePath, qv::host::Progress{progress, context},
                             qv::host::Notice{notice, context});
  });
}

int QvGetTree(void* channel, uint32_t unit, const char* remotePath, const char* localPath, QvProgress progress,
              QvNotice notice, void* context, QvFailure* failure) {
  return Guarded(failure, [&]() -> Result {
    if (channel == nullptr || localPath == nullptr || remotePath == nullptr || remotePath[0] == '\0' ||
        localPath[0] == '\0') {
      return Usage("a tree get needs a channel, a remote directory and a local path");
    }
    return qv::host::GetTree(channel, unit, remotePath, localPath, qv::host::Progress{progress, context},
                             qv::host::Notice{notice, context});
  });
}

}  // extern "C"
