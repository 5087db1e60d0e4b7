// Random bits for names and units that concurrent invocations must not
// share; not for secrets.
#pragma once

#include <cstdint>

namespace vmcommand {

std::uint32_t RandomWord();

}  // namespace vmcommand
