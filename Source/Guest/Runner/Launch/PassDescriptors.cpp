#include "Launch/PassDescriptors.h"

#include "CloseDescriptors.h"
#include "DescriptorPassing.h"

namespace qv::runner {

static_assert(MaxPassedDescriptors <= link::MostPassedDescriptors, "the link carries what the runner passes");

bool SendWithDescriptors(int socket, const void* bytes, std::size_t length, const int* fds, int count) {
  return link::SendWithDescriptors(socket, bytes, length, fds, count, 0) == static_cast<ssize_t>(length);
}

ssize_t ReceiveWithDescriptors(int socket, void* bytes, std::size_t capacity, int* fds, int& fdCount) {
  return link::ReceiveWithDescriptors(socket, bytes, capacity, 0, fds, MaxPassedDescriptors, fdCount);
}

void CloseAllBut(int keep) { link::CloseAllBut(FirstOwnDescriptor, &keep, 1); }

}  // namespace qv::runner
