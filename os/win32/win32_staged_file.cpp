// Outputs written whole on Windows: a new file beside the place, moved over it.
#define _CRT_RAND_S  // rand_s: the system's source of random numbers
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "os/platform_side.h"
#include "os/win32/win32_handles.h"
#include "text/unicode.h"

namespace qk::os {
namespace {

std::wstring wideFromUtf8(const std::string& text) { return win32::wideOf(utf8ToUtf16Escaped(text)); }

}  // namespace

Result<std::string> unguessableName() {
    static constexpr char digits[] = "0123456789abcdef";
    std::string name;
    for (int part = 0; part < 2; ++part) {
        unsigned int random = 0;
        if (rand_s(&random) != 0) return {{}, Error{ERROR_GEN_FAILURE}};
        for (int shift = 28; shift >= 0; shift -= 4) name += digits[(random >> shift) & 0x0F];
    }
    return {std::move(name), {}};
}

// Named channels on Windows are refused by the system itself, never as taken.
std::string takenChannelPlaceInWords(ChannelKind, std::string_view) { return {}; }

Result<StagedFile> createStagedFile(std::u16string_view path) {
    namespace fs = std::filesystem;
    const fs::path target{win32::wideOf(path)};
    std::error_code ignored;  // a target that does not exist yet is the usual case
    const fs::file_status status = fs::status(target, ignored);
    if (fs::exists(status) && !fs::is_regular_file(status)) return {{}, Error{notARegularFileCode}};
    // Written through a link, as opening the link would: the link stays.
    fs::path place = target;
    if (fs::is_symlink(fs::symlink_status(target, ignored))) {
        std::error_code error;
        place = fs::weakly_canonical(target, error);
        if (error) return {{}, Error{error.value()}};
    }
    const std::string placeText = utf16ToUtf8Escaped(place.u16string()).value_or("");
    for (int attempt = 0; attempt < 8; ++attempt) {
        const Result<std::string> random = unguessableName();
        if (!random.ok()) return {{}, random.error};
        const std::string staging = placeText + "." + random.value + ".partial";
        const HANDLE file = CreateFileW(wideFromUtf8(staging).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                        CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            return {{win32::layerHandle<FileHandle>(file), FileHandle::invalid, staging, placeText}, {}};
        }
        if (GetLastError() != ERROR_FILE_EXISTS) return {{}, win32::lastError()};
    }
    return {{}, Error{ERROR_FILE_EXISTS}};
}

Error placeStagedFile(StagedFile& staged) {
    if (staged.file == FileHandle::invalid) return {};
    Error error;
    if (!CloseHandle(win32::osHandle(staged.file))) error = win32::lastError();
    const std::wstring staging = wideFromUtf8(staged.staging);
    if (error.ok() && !MoveFileExW(staging.c_str(), wideFromUtf8(staged.place).c_str(), MOVEFILE_REPLACE_EXISTING)) {
        error = win32::lastError();
    }
    if (!error.ok()) DeleteFileW(staging.c_str());
    staged = {};
    return error;
}

void discardStagedFile(StagedFile& staged) {
    if (staged.file == FileHandle::invalid) return;
    CloseHandle(win32::osHandle(staged.file));
    DeleteFileW(wideFromUtf8(staged.staging).c_str());
    staged = {};
}

}  // namespace qk::os
