// A run's life table (Runs/RunLife.h), in this process: each step a run
// can take, the one row for every pair the table does not list, and whole
// lives walked event by event as the runner's loops meet them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Runs/RunLife.h"

namespace qv::runner {
namespace {

const char* Name(RunState state) {
  switch (state) {
    case RunState::Running:
      return "Running";
    case RunState::Exited:
      return "Exited";
    case RunState::ExitedEmpty:
      return "ExitedEmpty";
    case RunState::Lingering:
      return "Lingering";
    case RunState::Orphaned:
      return "Orphaned";
    case RunState::Retired:
      return "Retired";
  }
  return "?";
}

const char* Name(RunEvent event) {
  switch (event) {
    case RunEvent::ProgramEnded:
      return "ProgramEnded";
    case RunEvent::StartFailed:
      return "StartFailed";
    case RunEvent::NothingLeft:
      return "NothingLeft";
    case RunEvent::OutputDone:
      return "OutputDone";
    case RunEvent::Resumed:
      return "Resumed";
    case RunEvent::LinkGone:
      return "LinkGone";
    case RunEvent::Stop:
      return "Stop";
  }
  return "?";
}

const char* Name(RunAction action) {
  switch (action) {
    case RunAction::None:
      return "None";
    case RunAction::Exit:
      return "Exit";
    case RunAction::ExitUnstarted:
      return "ExitUnstarted";
    case RunAction::Drain:
      return "Drain";
    case RunAction::TellExit:
      return "TellExit";
    case RunAction::Kill:
      return "Kill";
    case RunAction::Collect:
      return "Collect";
  }
  return "?";
}

constexpr RunState AllStates[] = {RunState::Running,   RunState::Exited,   RunState::ExitedEmpty,
                                  RunState::Lingering, RunState::Orphaned, RunState::Retired};
constexpr RunEvent AllEvents[] = {RunEvent::ProgramEnded, RunEvent::StartFailed, RunEvent::NothingLeft,
                                  RunEvent::OutputDone,   RunEvent::Resumed,     RunEvent::LinkGone,
                                  RunEvent::Stop};

struct Expected {
  const char* why;
  RunState state;
  RunEvent event;
  RunState next;
  RunAction action;
};

// Every step that does something, and why a run takes it.
const Expected Steps[] = {
    {"a program's end is told after the rest of its output", RunState::Running, RunEvent::ProgramEnded,
     RunState::Exited, RunAction::Exit},
    {"a program that could not start says why, then exits", RunState::Running, RunEvent::StartFailed,
     RunState::Exited, RunAction::ExitUnstarted},
    {"a program that ended leaving nothing still has its output told", RunState::Running,
     RunEvent::NothingLeft, RunState::ExitedEmpty, RunAction::Exit},
    {"a running program goes with its link", RunState::Running, RunEvent::LinkGone, RunState::Orphaned,
     RunAction::Kill},
    {"a stopping loop waits for a running program", RunState::Running, RunEvent::Stop, RunState::Retired,
     RunAction::Collect},
    {"leftovers may end before the output is through", RunState::Exited, RunEvent::NothingLeft,
     RunState::ExitedEmpty, RunAction::None},
    {"with leftovers running, the exit goes out and the run lingers", RunState::Exited, RunEvent::OutputDone,
     RunState::Lingering, RunAction::TellExit},
    {"an exited run's resumed pipe is read to its end", RunState::Exited, RunEvent::Resumed, RunState::Exited,
     RunAction::Drain},
    {"an exited run's leftovers go with its link", RunState::Exited, RunEvent::LinkGone, RunState::Orphaned,
     RunAction::Kill},
    {"a stopping loop waits for an exited run's leftovers", RunState::Exited, RunEvent::Stop, RunState::Retired,
     RunAction::Collect},
    {"with nothing left, the exit is the run's last word", RunState::ExitedEmpty, RunEvent::OutputDone,
     RunState::Retired, RunAction::TellExit},
    {"an empty run's resumed pipe is read to its end", RunState::ExitedEmpty, RunEvent::Resumed,
     RunState::ExitedEmpty, RunAction::Drain},
    {"an empty run has nothing to kill when its link goes", RunState::ExitedEmpty, RunEvent::LinkGone,
     RunState::Retired, RunAction::None},
    {"a stopping loop forgets an empty run", RunState::ExitedEmpty, RunEvent::Stop, RunState::Retired,
     RunAction::Collect},
    {"a lingering run is forgotten once its leftovers end", RunState::Lingering, RunEvent::NothingLeft,
     RunState::Retired, RunAction::None},
    {"a lingering run's leftovers go with its link", RunState::Lingering, RunEvent::LinkGone, RunState::Orphaned,
     RunAction::Kill},
    {"a stopping loop waits for a lingering run", RunState::Lingering, RunEvent::Stop, RunState::Retired,
     RunAction::Collect},
    {"an orphan is forgotten once nothing of it is left", RunState::Orphaned, RunEvent::NothingLeft,
     RunState::Retired, RunAction::None},
    {"a stopping loop waits for an orphan", RunState::Orphaned, RunEvent::Stop, RunState::Retired,
     RunAction::Collect},
};

TEST(RunLife, EveryStateAndEventTakesItsStepOrNone) {
  for (RunState state : AllStates) {
    for (RunEvent event : AllEvents) {
      SCOPED_TRACE(std::string(Name(state)) + " + " + Name(event));
      const RunTransition step = RunStep(state, event);
      EXPECT_EQ(step.state, state);
      EXPECT_EQ(step.event, event);
      const Expected* listed = nullptr;
      for (const Expected& expected : Steps) {
        if (expected.state == state && expected.event == event) {
          listed = &expected;
        }
      }
      if (listed != nullptr) {
        SCOPED_TRACE(listed->why);
        EXPECT_STREQ(Name(step.next), Name(listed->next));
        EXPECT_STREQ(Name(step.action), Name(listed->action));
      } else {
        // The default row: nothing changes, nothing is done.
        EXPECT_STREQ(Name(step.next), Name(state));
        EXPECT_STREQ(Name(step.action), Name(RunAction::None));
      }
    }
  }
}

struct Life {
  const char* name;
  std::vector<RunEvent> events;
  std::vector<RunAction> actions;  // one per event
  RunState last;
};

// Lives as the loops meet them: the order in which a program's end, its
// output's end and its leftovers' end arrive is the kernel's, so each
// order must end with the exit told once and the run forgotten.
const Life Lives[] = {
    {"a program in a group that leaves nothing",
     {RunEvent::NothingLeft, RunEvent::OutputDone},
     {RunAction::Exit, RunAction::TellExit},
     RunState::Retired},
    {"leftovers that outlast the exit",
     {RunEvent::ProgramEnded, RunEvent::OutputDone, RunEvent::NothingLeft},
     {RunAction::Exit, RunAction::TellExit, RunAction::None},
     RunState::Retired},
    {"leftovers that end while the output is still going out",
     {RunEvent::ProgramEnded, RunEvent::NothingLeft, RunEvent::OutputDone},
     {RunAction::Exit, RunAction::None, RunAction::TellExit},
     RunState::Retired},
    {"a link that was paused past the program's end",
     {RunEvent::ProgramEnded, RunEvent::Resumed, RunEvent::OutputDone, RunEvent::NothingLeft},
     {RunAction::Exit, RunAction::Drain, RunAction::TellExit, RunAction::None},
     RunState::Retired},
    {"a shepherd that reports a failed start and ends",
     {RunEvent::StartFailed, RunEvent::OutputDone, RunEvent::NothingLeft},
     {RunAction::ExitUnstarted, RunAction::TellExit, RunAction::None},
     RunState::Retired},
    {"a shepherd killed before it could report",
     {RunEvent::NothingLeft, RunEvent::OutputDone},
     {RunAction::Exit, RunAction::TellExit},
     RunState::Retired},
    {"a link that goes while its program runs",
     {RunEvent::LinkGone, RunEvent::ProgramEnded, RunEvent::OutputDone, RunEvent::NothingLeft},
     {RunAction::Kill, RunAction::None, RunAction::None, RunAction::None},
     RunState::Retired},
    {"a link that goes while leftovers linger",
     {RunEvent::ProgramEnded, RunEvent::OutputDone, RunEvent::LinkGone, RunEvent::NothingLeft},
     {RunAction::Exit, RunAction::TellExit, RunAction::Kill, RunAction::None},
     RunState::Retired},
    {"a running program's pipe resumes by itself and closes early",
     {RunEvent::Resumed, RunEvent::OutputDone, RunEvent::ProgramEnded},
     {RunAction::None, RunAction::None, RunAction::Exit},
     RunState::Exited},
    {"a second report after the program's end",
     {RunEvent::ProgramEnded, RunEvent::ProgramEnded, RunEvent::StartFailed},
     {RunAction::Exit, RunAction::None, RunAction::None},
     RunState::Exited},
};

TEST(RunLife, LivesInEveryOrderTheirEndsArrive) {
  for (const Life& life : Lives) {
    SCOPED_TRACE(life.name);
    ASSERT_EQ(life.events.size(), life.actions.size());
    RunState state = RunState::Running;
    for (std::size_t i = 0; i < life.events.size(); ++i) {
      SCOPED_TRACE(std::string("at ") + Name(state) + " + " + Name(life.events[i]));
      const RunTransition step = RunStep(state, life.events[i]);
      EXPECT_STREQ(Name(step.action), Name(life.actions[i]));
      state = step.next;
    }
    EXPECT_STREQ(Name(state), Name(life.last));
  }
}

}  // namespace
}  // namespace qv::runner
