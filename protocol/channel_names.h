// How both channels between client and platform are named from the launch
// argument. The platform builds the same names, so this is shared by the
// client and the stand-in platform.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qk {

inline constexpr std::u16string_view pipeBaseName = u"\\\\.\\pipe\\QK14";

// The pipe carries the launch argument only when it is the sole argument;
// with none, or with several, the client opens the bare base name.
std::u16string pipeNameFor(std::size_t argumentCount, std::u16string_view launchArgument);

// The control block's name is the narrow launch argument up to its first '-'.
std::string_view blockNameFor(std::string_view narrowLaunchArgument);

}  // namespace qk
