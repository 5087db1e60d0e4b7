// A share of the process's descriptor limit, for whatever holds a few
// descriptors per item (a worker loop, an unattached connection, a pooled
// group) and must leave nearly all of them to links and runs.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <cstddef>

namespace qv::runner {

// The limit divided by `perItem`, at least 1 and at most `most`; `most`
// when the limit is unlimited or cannot be read.
inline std::size_t DescriptorLimitShare(std::size_t perItem, std::size_t most) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) {
    return most;
  }
  return static_cast<std::size_t>(std::clamp<rlim_t>(files.rlim_cur / perItem, 1, most));
}

}  // namespace qv::runner
