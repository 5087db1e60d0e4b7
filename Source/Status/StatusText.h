// The one table of status numbers: their Win32 names and a plain sentence
// for each, for every program that prints a status.
#pragma once

#include <cstdint>
#include <string>

// "WAIT_TIMEOUT" for 258; "unknown status" for a number not in the table.
const char* StatusName(std::uint32_t status);

// What the status means to a user of the library, e.g. for 258 "the guest's
// command runner did not answer in time".
const char* StatusSentence(std::uint32_t status);

// "258 WAIT_TIMEOUT".
std::string StatusLabel(std::uint32_t status);
