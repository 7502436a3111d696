/*
 * Finds a program's build identity by walking its headers with small reads at offsets the file
 * itself gives. programBuildOf reads the first 64 bytes, tells ELF from a Windows program by its
 * opening bytes and hands that block to elfBuild or peBuild with the same Reader. Both take their
 * numbers apart with little, and give an empty string when the walk ends without an identity.
 */
#include "match/figures/program_build.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <vector>

namespace qk {
namespace {

// Only headers and notes are read: a few kilobytes at known offsets, never
// the whole program.
struct Reader {
    std::ifstream file;

    // All or nothing: a read that comes up short gives an empty vector, which callers test before
    // they index. The clear is needed because a failed read leaves its error bits set, and the
    // next seek and read would fail too.
    std::vector<unsigned char> at(std::uint64_t offset, std::size_t size) {
        std::vector<unsigned char> bytes(size);
        file.clear();
        file.seekg(static_cast<std::streamoff>(offset));
        if (!file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) bytes.clear();
        return bytes;
    }
};

// Least significant byte first, so 34 12 reads as 0x1234. The caller makes sure that at + size
// lies within the bytes.
std::uint64_t little(const std::vector<unsigned char>& bytes, std::size_t at, std::size_t size) {
    std::uint64_t value = 0;
    for (std::size_t index = size; index-- > 0;) value = value << 8 | bytes[at + index];
    return value;
}

std::string hexOf(const unsigned char* bytes, std::size_t count) {
    constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t index = 0; index < count; ++index) {
        text += digits[bytes[index] >> 4];
        text += digits[bytes[index] & 0xf];
    }
    return text;
}

// The GNU build id note in the segments of type PT_NOTE.
std::string elfBuild(Reader& reader, const std::vector<unsigned char>& header) {
    // Byte 4 is the ELF class, 2 for 64-bit; it decides the place and width of the fields below.
    const bool wide = header[4] == 2;
    if (header[5] != 1) return {};  // big-endian: no program of these builds
    const std::uint64_t table = little(header, wide ? 32 : 28, wide ? 8 : 4);
    const std::uint64_t entrySize = little(header, wide ? 54 : 42, 2);
    const std::uint64_t entries = little(header, wide ? 56 : 44, 2);
    for (std::uint64_t index = 0; index < entries && index < 256; ++index) {
        const std::vector<unsigned char> segment = reader.at(table + index * entrySize, wide ? 56 : 32);
        if (segment.empty()) return {};
        if (little(segment, 0, 4) != 4) continue;  // PT_NOTE
        const std::uint64_t offset = little(segment, wide ? 8 : 4, wide ? 8 : 4);
        const std::uint64_t size = std::min<std::uint64_t>(little(segment, wide ? 32 : 16, wide ? 8 : 4), 65536);
        const std::vector<unsigned char> notes = reader.at(offset, static_cast<std::size_t>(size));
        const auto aligned = [](std::uint64_t bytes) { return (bytes + 3) & ~std::uint64_t{3}; };
        // A note is a 12-byte header, then name and description, each padded to four bytes. With a
        // 4-byte name and a 20-byte description, the description starts 16 bytes in and the next
        // note 36 bytes in.
        for (std::uint64_t at = 0; at + 12 <= notes.size();) {
            const std::uint64_t nameSize = little(notes, at, 4);
            const std::uint64_t descriptionSize = little(notes, at + 4, 4);
            const std::uint64_t type = little(notes, at + 8, 4);
            const std::uint64_t description = at + 12 + aligned(nameSize);
            // Sizes come from the file. A note that runs past the bytes read ends this segment
            // only, and the check also keeps the name comparison below within bounds.
            if (description + descriptionSize > notes.size()) break;
            if (type == 3 && nameSize == 4 && std::memcmp(notes.data() + at + 12, "GNU", 4) == 0) {
                // Eight bytes make the 16 digits; a shorter id gives fewer.
                return hexOf(notes.data() + description, std::min<std::uint64_t>(descriptionSize, 8));
            }
            at = description + aligned(descriptionSize);
        }
    }
    return {};
}

// The 16 hex digits of the section .qkid, as the link's stamp left them.
std::string peBuild(Reader& reader, const std::vector<unsigned char>& dos) {
    const std::uint64_t headers = little(dos, 0x3c, 4);
    const std::vector<unsigned char> file = reader.at(headers, 24);
    if (file.empty() || std::memcmp(file.data(), "PE\0\0", 4) != 0) return {};
    const std::uint64_t sections = little(file, 6, 2);
    // The section table follows the 24 bytes of signature and file header and the optional header,
    // whose size is at 20. Headers at 0x80 with an optional header of 0xF0 put it at 0x188.
    const std::uint64_t table = headers + 24 + little(file, 20, 2);
    for (std::uint64_t index = 0; index < sections && index < 96; ++index) {
        const std::vector<unsigned char> section = reader.at(table + index * 40, 40);
        if (section.empty()) return {};
        if (std::memcmp(section.data(), ".qkid\0\0\0", 8) != 0) continue;
        const std::vector<unsigned char> stamp = reader.at(little(section, 20, 4), 16);
        const bool hex = stamp.size() == 16 && std::all_of(stamp.begin(), stamp.end(), [](unsigned char digit) {
                             return (digit >= '0' && digit <= '9') || (digit >= 'a' && digit <= 'f');
                         });
        // The first section of that name decides: a short stamp, or one with capitals, counts as
        // none.
        return hex ? std::string{stamp.begin(), stamp.end()} : std::string{};
    }
    return {};
}

}  // namespace

std::optional<std::string> programBuildOf(const std::string& path) {
    Reader reader{std::ifstream{path, std::ios::binary}};
    if (!reader.file) return std::nullopt;
    const std::vector<unsigned char> start = reader.at(0, 64);
    // Past this check the header fields can be read unchecked; the furthest, at 0x3c, ends exactly
    // at byte 64.
    if (start.size() < 64) return std::nullopt;
    // The literal is split because E is a hex digit and would be taken into the escape before it.
    if (std::memcmp(start.data(),
                    "\x7f"
                    "ELF",
                    4) == 0)
        return elfBuild(reader, start);
    if (start[0] == 'M' && start[1] == 'Z') return peBuild(reader, start);
    return std::nullopt;
}

}  // namespace qk
