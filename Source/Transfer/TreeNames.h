// Names in a tree listing (TransferWire.h): a byte that could end or split
// a record, or reach a terminal as a control, travels as %XX.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace qv::transfer {

std::string EncodeTreeName(std::string_view raw);

// False for a '%' without two hex digits after it, or a NUL it stands for.
bool DecodeTreeName(std::string_view encoded, std::string& raw);

// A listing's mode field (permission bits in octal), and the word a
// skipped entry is listed with.
std::string ModeText(mode_t mode);
const char* SkippedKind(mode_t mode);

}  // namespace qv::transfer
