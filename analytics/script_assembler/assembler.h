// A small assembler for event-editing programs, for tests and fuzz seeds: a compact text form becomes
// the encoded bytes of a program message, written by its own protobuf wire writer (independent of the
// message runtime that decodes them).
//
// Text form, one expression per top-level statement:
//   (name arg ...)   a statement; `name` is a bare word or a "quoted" text
//   "text"           a string entity       12, -1.5, 1e21   a number entity     true, false   booleans
//   #str #num #bool  an entity of that type with its value field absent (defaults "", NaN, false)
//   #type:N          an entity of type N with nothing else      (#nofn arg ...)  a statement without name
//   (@activity name rule ...)   an activity of the program: a function name and its rule expressions
//                               (all activities go into the program's one activity list, in order)
// Strings take \" \\ \n escapes. Pure functions; any thread. A malformed text gives nullopt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace analytics::testing {

// The bytes of a program message holding the statements of `text`.
std::optional<std::vector<std::uint8_t>> MSRPAssembleProgram(const std::string& text);
// The bytes of one runtime entity (the first expression of `text`).
std::optional<std::vector<std::uint8_t>> MSRPAssembleEntity(const std::string& text);

}  // namespace analytics::testing
