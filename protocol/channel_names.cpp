/*
 * Derives the names of both channels from the launch argument.
 */
#include "protocol/channel_names.h"

namespace qk {

std::u16string pipeNameFor(std::size_t argumentCount, std::u16string_view launchArgument) {
    std::u16string name{pipeBaseName};
    if (argumentCount == 1) {
        name += launchArgument;
        name += u'\\';
    }
    return name;
}

std::string_view blockNameFor(std::string_view narrowLaunchArgument) {
    // Without a '-', find gives npos and the whole argument is kept.
    return narrowLaunchArgument.substr(0, narrowLaunchArgument.find('-'));
}

}  // namespace qk
