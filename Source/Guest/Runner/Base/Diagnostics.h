// The runner's lines on standard error: the console log of a VM shows
// nothing else of what the runner sees, yet no line may ever stall a loop.
//
// Writes never block: standard error is written through a descriptor of
// its own opened non-blocking (a pipe or terminal is reopened, so the flag
// does not leak to whoever shares the original), and what it does not take
// waits in a buffer of at most DiagnosticBufferBytes; past that, lines are
// counted and dropped. A line whose text (less its link or run number)
// repeats within FoldWindow is counted instead of written, and the count
// comes out as "... and 1,234 more like it" with the next such line.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace qv::runner {

inline constexpr std::size_t DiagnosticBufferBytes = std::size_t{64} * 1024;
inline constexpr std::chrono::milliseconds FoldWindow{1000};

// One line: format has one %llu (the id) and one %s (the text), and ends
// in a newline. Safe from any thread.
void Diagnose(const char* format, unsigned long long id, const std::string& text);
// A line about the runner as a whole ("qv-guest-runner: " is put in front).
void DiagnoseRunner(const std::string& text);

// Writes out pending folds and buffered text, waiting at most `patience`
// for standard error to take it (at exit).
void FlushDiagnostics(std::chrono::milliseconds patience);

// Groups digits by thousands: 1234 -> "1,234".
std::string Thousands(unsigned long long value);

}  // namespace qv::runner
