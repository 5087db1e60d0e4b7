// A small process that makes a loop's spare shepherds, so the runner
// itself never forks per run.
//
// fork() of the threaded runner holds its memory map's write lock while it
// copies the page tables, stalling every loop on its next fault, and
// leaves every page copy-on-write, so each later write in the runner
// flushes the TLBs of every CPU the runner runs on. Runs stopped scaling
// past one at a time. So each loop forks one factory, once, and asks it
// for each spare: the factory is single-threaded and holds only what the
// runner held then, and it makes the spare with clone(CLONE_PARENT), so
// the spare's parent is still the loop's thread. The factory runs the
// runner's binary afresh, so its memory is its own and small. The loop reaps, waits on
// and is outlived by its spares exactly as if it had forked them (its
// waits use __WNOTHREAD; PR_SET_PDEATHSIG follows the parent thread).
//
// The factory dies with the loop's thread (PR_SET_PDEATHSIG). When it
// cannot start or has died, the loop forks its spares itself, as it did
// before there was a factory.
#pragma once

#include <sys/types.h>

#include "UniqueFd.h"

namespace qv::runner {

// What a new spare runs: it waits on `socket` for its run.
using SpareEntry = void (*)(int socket, pid_t runner);

// The argument the runner's binary is run with to be a loop's factory;
// no user has reason to type it (a factory serves only its own socket).
inline constexpr char FactoryArgument[] = "--qv-shepherd-factory";

// When argv is a factory's, serves as one and never returns. Call first
// thing in main.
void ServeFactoryIfAsked(int argc, char** argv, SpareEntry entry);

class ShepherdFactory {
 public:
  ShepherdFactory() = default;
  ShepherdFactory(const ShepherdFactory&) = delete;
  ShepherdFactory& operator=(const ShepherdFactory&) = delete;
  ~ShepherdFactory() { Stop(); }

  // Forks the factory from the calling thread, which becomes the parent of
  // every spare it makes: 0, or -errno when it cannot (then fork spares
  // directly).
  int Start(SpareEntry entry);
  bool Running() const { return socket_.Valid(); }
  // A spare running `entry` on its end of a socket pair: its pid, or -errno;
  // when the factory itself failed it is stopped then and stays so.
  pid_t MakeSpare(int spareSocket);

 private:
  void Stop();

  UniqueFd socket_;
  UniqueFd pidfd_;
};

}  // namespace qv::runner
