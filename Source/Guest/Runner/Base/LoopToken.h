// What an epoll token names: a source in the top byte, an id below (a
// link's, a run's, a pending connection's; 0 for a loop's own descriptors).
//
// Every layer that adds descriptors to a loop's set names its own sources,
// in a block of its own (the high half of the source byte), so that no two
// layers' tokens can meet and a loop tells what is its own, what its runs'
// and what it only carries for the layer above by the block alone.
#pragma once

#include <cstdint>

namespace qv::runner {

enum class SourceBlock : std::uint8_t {
  Runs = 1,     // RunSource (Runs/RunSet.h)
  Links = 2,    // LinkSource (Links/LinkLoop.h)
  Serving = 3,  // ServingSource (Serving/ServingSources.h)
};

inline constexpr int SourceBlockShift = 4;
inline constexpr int SourceShift = 56;
inline constexpr std::uint64_t IdMask = (std::uint64_t{1} << SourceShift) - 1;

// The number of a layer's `index`th source (at most 15).
constexpr std::uint8_t SourceIn(SourceBlock block, std::uint8_t index) {
  return static_cast<std::uint8_t>((static_cast<unsigned>(block) << SourceBlockShift) | index);
}

// Source: a layer's own enum of std::uint8_t, its values made by SourceIn.
template <typename Source>
std::uint64_t Token(Source source, std::uint64_t id = 0) {
  static_assert(sizeof(Source) == 1, "a source is one byte of the token");
  return (static_cast<std::uint64_t>(source) << SourceShift) | id;
}
template <typename Source>
Source SourceOf(std::uint64_t token) {
  return static_cast<Source>(token >> SourceShift);
}
inline SourceBlock BlockOf(std::uint64_t token) {
  return static_cast<SourceBlock>((token >> SourceShift) >> SourceBlockShift);
}
inline std::uint64_t IdOf(std::uint64_t token) { return token & IdMask; }

}  // namespace qv::runner
