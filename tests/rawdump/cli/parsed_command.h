// The command line parsed as the tests look at it: the one command's options.
#pragma once

#include <type_traits>
#include <variant>
#include <vector>

#include "tools/rawdump/cli/command_line.h"

// "rawdump" goes first.
inline std::variant<ToolCommand, int> Parse(std::vector<const char *> Arguments) {
  Arguments.insert(Arguments.begin(), "rawdump");
  return ParseCommandLine(static_cast<int>(Arguments.size()), Arguments.data());
}

template <typename Alternative, typename Variant>
struct IsAlternativeOf;
template <typename Alternative, typename... Alternatives>
struct IsAlternativeOf<Alternative, std::variant<Alternatives...>>
    : std::disjunction<std::is_same<Alternative, Alternatives>...> {};

// Throws std::bad_variant_access, failing the test, when another command (or
// a usage error) was parsed.
template <typename Options>
Options ParsedAs(const std::variant<ToolCommand, int> &Parsed) {
  const ToolCommand &Command = std::get<ToolCommand>(Parsed);
  if constexpr (IsAlternativeOf<Options, ImageCommand>::value) {
    return std::get<Options>(std::get<ImageRun>(Command).Command);
  } else if constexpr (IsAlternativeOf<Options, MachineCommand>::value) {
    return std::get<Options>(std::get<MachineCommand>(Command));
  } else {
    return std::get<Options>(Command);
  }
}

template <typename Options>
Options ParsedAs(std::vector<const char *> Arguments) {
  return ParsedAs<Options>(Parse(std::move(Arguments)));
}

// Where an image command reads its image.
inline ImageInput ParsedInput(std::vector<const char *> Arguments) {
  return std::get<ImageRun>(std::get<ToolCommand>(Parse(std::move(Arguments)))).Input;
}
