// Any launch argument, as the bytes POSIX passes or the UTF-16 units Windows
// passes, must give channel names that stay where they belong: the pipe in
// the per-user socket folder, the block a single shared-memory name, each
// within the system's limits, so that any argument Windows takes names them.
#include <limits.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "os/posix/posix_channels.h"
#include "protocol/channel_names.h"
#include "text/unicode.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

bool isEncodedNameByte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == '%';
}

void checkPipeNames(std::u16string_view argument) {
    const std::string directory = qk::os::posix::socketDirectory() + "/";
    for (const std::size_t count : {0, 1, 2}) {
        const std::u16string name = qk::pipeNameFor(count, argument);
        require(name.starts_with(qk::pipeBaseName));
        require(name.size() == qk::pipeBaseName.size() + (count == 1 ? argument.size() + 1 : 0));
        const auto path = qk::os::posix::socketPathFor(name);
        const bool text = qk::utf16ToUtf8Strict(name.substr(qk::os::pipeNamespace.size())).has_value();
        require(path.ok() || !text || name.size() > qk::os::posix::longestPipeName);
        if (!path.ok()) continue;
        require(path.value.size() < 108 && path.value.starts_with(directory));
        const std::string_view file = std::string_view{path.value}.substr(directory.size());
        require(!file.empty());
        for (const char c : file) require(isEncodedNameByte(c));
    }
}

void checkBlockName(std::u16string_view argument) {
    const auto narrow = qk::utf16ToUtf8Strict(argument);  // the narrow form on POSIX
    if (!narrow) return;
    const std::string_view block = qk::blockNameFor(*narrow);
    require(narrow->starts_with(block) && block.find('-') == std::string_view::npos);
    const std::string object = qk::os::posix::sharedMemoryNameFor(block);
    require(object.size() <= 1 + NAME_MAX && object.find('/', 1) == std::string::npos);
    for (const char c : std::string_view{object}.substr(1)) require(isEncodedNameByte(c));
}

void checkArgument(std::u16string_view argument) {
    checkPipeNames(argument);
    checkBlockName(argument);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes{reinterpret_cast<const char*>(data), size};

    const std::u16string fromBytes = qk::utf8ToUtf16Escaped(bytes);
    require(qk::utf16ToUtf8Escaped(fromBytes) == std::string{bytes});  // nothing lost on the way in
    if (const auto strict = qk::utf16ToUtf8Strict(fromBytes)) require(*strict == bytes);
    checkArgument(fromBytes);

    std::u16string units(size / 2, u'\0');
    std::memcpy(units.data(), data, units.size() * sizeof(char16_t));
    checkArgument(units);
    return 0;
}
