// A run's life, written down once: the states a run of a loop passes
// through from its start to being forgotten, the events that move it, and
// what each step does. RunSet changes a run's state in one function, by
// this table alone.
//
// A run is two things that end apart: its program, whose exit its link is
// told after the last of its output, and what holds it (its group, or its
// shepherd), which may still hold what the program left running. A run is
// forgotten only once both are done with, or once its link is gone and
// nothing of it is left.
//
//   state        event         next         action
//   Running      ProgramEnded  Exited       Exit
//   Running      StartFailed   Exited       ExitUnstarted
//   Running      NothingLeft   ExitedEmpty  Exit
//   Running      LinkGone      Orphaned     Kill
//   Running      Stop          Retired      Collect
//   Exited       NothingLeft   ExitedEmpty  None
//   Exited       OutputDone    Lingering    TellExit
//   Exited       Resumed       Exited       Drain
//   Exited       LinkGone      Orphaned     Kill
//   Exited       Stop          Retired      Collect
//   ExitedEmpty  OutputDone    Retired      TellExit
//   ExitedEmpty  Resumed       ExitedEmpty  Drain
//   ExitedEmpty  LinkGone      Retired      None
//   ExitedEmpty  Stop          Retired      Collect
//   Lingering    NothingLeft   Retired      None
//   Lingering    LinkGone      Orphaned     Kill
//   Lingering    Stop          Retired      Collect
//   Orphaned     NothingLeft   Retired      None
//   Orphaned     Stop          Retired      Collect
//
// A pair not listed leaves the state as it is and does nothing: the end of
// an orphan's program (nobody to tell), its output ending while the
// program runs (the exit is still to come), a link resuming a run that is
// not waiting for its output to end (its pipe signals by itself).
//
// A run that reaches Retired is forgotten in that same step, after the
// row's action: its group goes back, its descriptors close.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::runner {

enum class RunState : std::uint8_t {
  Running,      // its program runs; its link is there
  Exited,       // the program ended; its output, then its exit, still go to
                // its link; what it left behind may still run
  ExitedEmpty,  // the same, with nothing of it left running
  Lingering,    // its exit went out; what it left behind still runs, ended
                // by a kill of its unit or when its link goes
  Orphaned,     // its link is gone; killed, waiting for nothing of it to be left
  Retired,      // forgotten
};

enum class RunEvent : std::uint8_t {
  ProgramEnded,  // the program's end is known (its shepherd's report, its pidfd)
  StartFailed,   // its shepherd reports the program could not start
  NothingLeft,   // nothing of the run still runs: its group emptied, its
                 // shepherd is gone; the program's end with it if not known yet
  OutputDone,    // its output pipe was read dry or closed
  Resumed,       // its link takes output again after a pause
  LinkGone,      // its link closed or its host's session ended
  Stop,          // the loop is stopping
};

enum class RunAction : std::uint8_t {
  None,
  Exit,           // keep the exit code and read the pipe dry; the exit follows
  ExitUnstarted,  // say why the program could not start, then as Exit
  Drain,          // read the pipe dry, as its pipe may never signal again
  TellExit,       // send the exit after the output, close the output
  Kill,           // kill what is left of it, stop reading its output
  Collect,        // wait for its program or shepherd, and its group to empty
};

struct RunTransition {
  RunState state;
  RunEvent event;
  RunState next;
  RunAction action;
};

inline constexpr RunTransition RunLifeTable[] = {
    {RunState::Running, RunEvent::ProgramEnded, RunState::Exited, RunAction::Exit},
    {RunState::Running, RunEvent::StartFailed, RunState::Exited, RunAction::ExitUnstarted},
    {RunState::Running, RunEvent::NothingLeft, RunState::ExitedEmpty, RunAction::Exit},
    {RunState::Running, RunEvent::LinkGone, RunState::Orphaned, RunAction::Kill},
    {RunState::Running, RunEvent::Stop, RunState::Retired, RunAction::Collect},
    {RunState::Exited, RunEvent::NothingLeft, RunState::ExitedEmpty, RunAction::None},
    {RunState::Exited, RunEvent::OutputDone, RunState::Lingering, RunAction::TellExit},
    {RunState::Exited, RunEvent::Resumed, RunState::Exited, RunAction::Drain},
    {RunState::Exited, RunEvent::LinkGone, RunState::Orphaned, RunAction::Kill},
    {RunState::Exited, RunEvent::Stop, RunState::Retired, RunAction::Collect},
    {RunState::ExitedEmpty, RunEvent::OutputDone, RunState::Retired, RunAction::TellExit},
    {RunState::ExitedEmpty, RunEvent::Resumed, RunState::ExitedEmpty, RunAction::Drain},
    {RunState::ExitedEmpty, RunEvent::LinkGone, RunState::Retired, RunAction::None},
    {RunState::ExitedEmpty, RunEvent::Stop, RunState::Retired, RunAction::Collect},
    {RunState::Lingering, RunEvent::NothingLeft, RunState::Retired, RunAction::None},
    {RunState::Lingering, RunEvent::LinkGone, RunState::Orphaned, RunAction::Kill},
    {RunState::Lingering, RunEvent::Stop, RunState::Retired, RunAction::Collect},
    {RunState::Orphaned, RunEvent::NothingLeft, RunState::Retired, RunAction::None},
    {RunState::Orphaned, RunEvent::Stop, RunState::Retired, RunAction::Collect},
};

// The row for (state, event), or one that changes nothing.
constexpr RunTransition RunStep(RunState state, RunEvent event) {
  for (const RunTransition& row : RunLifeTable) {
    if (row.state == state && row.event == event) {
      return row;
    }
  }
  return {state, event, state, RunAction::None};
}

namespace run_life {

inline constexpr RunState LiveStates[] = {RunState::Running, RunState::Exited, RunState::ExitedEmpty,
                                          RunState::Lingering, RunState::Orphaned};

constexpr bool EachPairListedOnce() {
  for (std::size_t i = 0; i < std::size(RunLifeTable); ++i) {
    for (std::size_t j = i + 1; j < std::size(RunLifeTable); ++j) {
      if (RunLifeTable[i].state == RunLifeTable[j].state && RunLifeTable[i].event == RunLifeTable[j].event) {
        return false;
      }
    }
  }
  return true;
}

constexpr bool NothingLeavesRetired() {
  for (const RunTransition& row : RunLifeTable) {
    if (row.state == RunState::Retired) {
      return false;
    }
  }
  return true;
}

constexpr bool EveryLiveRunEndsOnStop() {
  for (RunState state : LiveStates) {
    if (RunStep(state, RunEvent::Stop).next != RunState::Retired) {
      return false;
    }
  }
  return true;
}

// Once its link is gone nothing may be told to it: a run is then orphaned
// or forgotten, and nothing moves an orphan back.
constexpr bool NoRunOutlivesItsLinkAsItsOwn() {
  for (RunState state : LiveStates) {
    const RunState next = RunStep(state, RunEvent::LinkGone).next;
    if (next != RunState::Orphaned && next != RunState::Retired) {
      return false;
    }
  }
  for (const RunTransition& row : RunLifeTable) {
    if (row.state == RunState::Orphaned && row.next != RunState::Orphaned && row.next != RunState::Retired) {
      return false;
    }
  }
  return true;
}

// A run is forgotten while something of it may still run only when the
// loop stops, which waits for it (Collect); otherwise only with nothing left.
constexpr bool RetiredOnlyWithNothingLeft() {
  for (const RunTransition& row : RunLifeTable) {
    const bool leftovers = row.state == RunState::Running || row.state == RunState::Exited ||
                           row.state == RunState::Lingering || row.state == RunState::Orphaned;
    if (row.next == RunState::Retired && leftovers && row.event != RunEvent::NothingLeft &&
        row.action != RunAction::Collect) {
      return false;
    }
  }
  return true;
}

}  // namespace run_life

static_assert(run_life::EachPairListedOnce(), "a (state, event) pair has one row");
static_assert(run_life::NothingLeavesRetired(), "a retired run is forgotten");
static_assert(run_life::EveryLiveRunEndsOnStop(), "a stopping loop leaves no run behind");
static_assert(run_life::NoRunOutlivesItsLinkAsItsOwn(), "nothing is told to a link that is gone");
static_assert(run_life::RetiredOnlyWithNothingLeft(), "a run is not forgotten while it may still run");
static_assert(RunStep(RunState::Orphaned, RunEvent::ProgramEnded).action == RunAction::None,
              "an orphan's end has nobody to tell");

}  // namespace qv::runner
