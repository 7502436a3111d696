// The build identity a program file holds, read from the file as its crash
// line names it (os::programBuild in the running program), so that a
// recorded crash can be held to the program at hand.
#pragma once

#include <optional>
#include <string>

namespace qk {

// 16 hex digits: from an ELF file the start of its GNU build id, from a
// Windows program the identity stamped into its .qkid section; empty for a
// program that holds none. Nothing when the file cannot be read or is no
// program (a script, which may run any program).
std::optional<std::string> programBuildOf(const std::string& path);

}  // namespace qk
