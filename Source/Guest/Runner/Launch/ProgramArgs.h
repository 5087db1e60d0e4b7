// What a start hands to execve, made before the child exists: the child
// shares its starter's memory or is a copy of a threaded process, so it may
// not allocate.
#pragma once

#include <string>
#include <vector>

namespace qv::runner {

// The paths execvp would try for a program, in its order: the name itself
// when it has a slash, else each PATH directory (empty: the current one).
std::vector<std::string> SearchCandidates(const std::string& program);

// A pointer to each string, then a null one, as execve takes them; valid
// while `strings` is.
std::vector<char*> Pointers(const std::vector<std::string>& strings);

}  // namespace qv::runner
