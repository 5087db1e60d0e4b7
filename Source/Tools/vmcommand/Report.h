// vmcommand's messages on standard error: one plain sentence per failure,
// ending with the status number and its Win32 name from the status table.
#pragma once

#include <cstdint>
#include <string>

namespace vmcommand {

// "vmcommand: <what>: <sentence for status> (<status> <NAME>)." and, when
// there is one, a second sentence: what to do next.
void ReportStatus(const std::string& what, std::uint32_t status, const std::string& next = "");
// "vmcommand: <text>" with the final full stop added.
void Report(const std::string& text);

}  // namespace vmcommand
