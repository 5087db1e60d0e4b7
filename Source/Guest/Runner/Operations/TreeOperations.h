// The runner's side of copying a tree (TransferWire.h): mkdir and link,
// answered at once, and the list helper, started as a run like send-file
// (OperationHelpers.h) so that a walk of a large tree is contained and
// killed like any run.
#pragma once

#include <string>
#include <vector>

namespace qv::runner {

inline constexpr const char* ListTreeArgument = "--qv-list-tree";

// Each returns 0, or -errno with the error record to answer with in
// `answer`.
int MakeDirectory(const std::vector<std::string>& args, std::string& answer);
int MakeLink(const std::vector<std::string>& args, std::string& answer);

// The helper's command line, to start as a run.
std::vector<std::string> ListTreeCommand(const std::string& path);

// The helper itself: writes the listing's records and exits.
[[noreturn]] void ListTree(const char* path);

}  // namespace qv::runner
