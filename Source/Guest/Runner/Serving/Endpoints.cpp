#include "Serving/Endpoints.h"

#include <cerrno>
#include <cstring>

#include "Base/Diagnostics.h"
#include "UnixListener.h"

namespace qv::runner {

int CreateListener(const std::string& path, unsigned mode, UniqueFd& listener) {
  std::string error;
  listener = link::ListenAsEndpoint(path, mode, error);
  if (!listener.Valid()) {
    DiagnoseRunner(error);
    return -EADDRNOTAVAIL;
  }
  return 0;
}

}  // namespace qv::runner
