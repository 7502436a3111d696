#include "text/unicode.h"

#include <cstdint>

namespace qk {
namespace {

constexpr char16_t escapedByteBase = 0xDC00;

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence at the start of bytes, with its scalar
// value, or 0 when it is not valid (overlong forms and surrogates included).
std::size_t decodeOne(std::string_view bytes, char32_t& scalar) {
    const auto lead = static_cast<unsigned char>(bytes[0]);
    std::size_t length = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        scalar = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, minimum = 0x80, scalar = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, minimum = 0x800, scalar = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, minimum = 0x10000, scalar = lead & 0x07;
    } else {
        return 0;
    }
    if (bytes.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(bytes[i]);
        if (!isContinuation(next)) return 0;
        scalar = (scalar << 6) | (next & 0x3F);
    }
    const bool surrogate = scalar >= 0xD800 && scalar <= 0xDFFF;
    if (scalar < minimum || scalar > 0x10FFFF || surrogate) return 0;
    return length;
}

void appendUtf8(std::string& out, char32_t scalar) {
    if (scalar < 0x80) {
        out += static_cast<char>(scalar);
    } else if (scalar < 0x800) {
        out += static_cast<char>(0xC0 | (scalar >> 6));
        out += static_cast<char>(0x80 | (scalar & 0x3F));
    } else if (scalar < 0x10000) {
        out += static_cast<char>(0xE0 | (scalar >> 12));
        out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (scalar & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (scalar >> 18));
        out += static_cast<char>(0x80 | ((scalar >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (scalar & 0x3F));
    }
}

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

std::optional<std::string> encode(std::u16string_view text, bool restoreEscapedBytes) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (isHighSurrogate(unit) && i + 1 < text.size() && isLowSurrogate(text[i + 1])) {
            appendUtf8(out, 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else if (restoreEscapedBytes && unit >= escapedByteBase + 0x80 && unit <= escapedByteBase + 0xFF) {
            out += static_cast<char>(unit - escapedByteBase);
        } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
            return std::nullopt;
        } else {
            appendUtf8(out, unit);
        }
    }
    return out;
}

}  // namespace

std::u16string utf8ToUtf16Escaped(std::string_view bytes) {
    std::u16string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        char32_t scalar = 0;
        std::size_t length = decodeOne(bytes, scalar);
        if (length == 0) {
            out += static_cast<char16_t>(escapedByteBase + static_cast<unsigned char>(bytes[0]));
            length = 1;
        } else if (scalar >= 0x10000) {
            out += static_cast<char16_t>(0xD800 + ((scalar - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((scalar - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(scalar);
        }
        bytes.remove_prefix(length);
    }
    return out;
}

std::optional<std::string> utf16ToUtf8Strict(std::u16string_view text) { return encode(text, false); }

std::optional<std::string> utf16ToUtf8Escaped(std::u16string_view text) { return encode(text, true); }

std::string utf16ToDisplayText(std::u16string_view text) { return utf16ToUtf8Escaped(text).value_or("?"); }

namespace {

// Characters that print nothing yet reorder or hide the text around them
// (bidirectional embeddings, overrides and isolates, zero-width marks, line
// and paragraph separators, the byte order mark): a name could otherwise
// show as something it is not.
constexpr bool formatsText(char16_t unit) {
    return (unit >= 0x200B && unit <= 0x200F) || (unit >= 0x2028 && unit <= 0x202E) ||
           (unit >= 0x2066 && unit <= 0x2069) || unit == 0xFEFF;
}

std::string escapeUnits(std::u16string_view text, bool inQuotes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    const auto hex = [](std::string& out, const char* prefix, unsigned value, int width) {
        out += prefix;
        for (int shift = 4 * (width - 1); shift >= 0; shift -= 4) out += digits[(value >> shift) & 0xF];
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        const bool high = unit >= 0xD800 && unit <= 0xDBFF;
        if (high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            appendUtf8(out, 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (char32_t{text[i + 1]} - 0xDC00));
            ++i;
        } else if (unit < 0x20 || unit == 0x7F) {
            hex(out, "\\x", unit, 2);
        } else if ((unit >= 0xD800 && unit <= 0xDFFF) || (unit >= 0x80 && unit < 0xA0) || formatsText(unit)) {
            // a surrogate without its pair, a C1 control, or a format character
            hex(out, "\\u", unit, 4);
        } else if (inQuotes && (unit == u'"' || unit == u'\\')) {
            out += '\\';
            out += static_cast<char>(unit);
        } else {
            appendUtf8(out, unit);
        }
    }
    return out;
}

}  // namespace

std::string escapedForDisplay(std::u16string_view text) { return escapeUnits(text, false); }

std::string quotedForDisplay(std::u16string_view text) { return "\"" + escapeUnits(text, true) + "\""; }

}  // namespace qk
