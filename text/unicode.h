// Conversions between the UTF-16 form in which the client handles its launch
// argument and the UTF-8 bytes that POSIX systems pass and name things with.
//
// Bytes that are not valid UTF-8 are kept, not replaced: each becomes the lone
// surrogate U+DC80..U+DCFF. Strict encoding refuses lone surrogates, so such
// text can never name a channel by accident; escaped encoding turns them back
// into the original bytes, so an argument can be passed on unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qk {

std::u16string utf8ToUtf16Escaped(std::string_view bytes);
std::optional<std::string> utf16ToUtf8Strict(std::u16string_view text);
std::optional<std::string> utf16ToUtf8Escaped(std::u16string_view text);
// For showing text to a person: the escaped form, or "?" when it has none.
std::string utf16ToDisplayText(std::u16string_view text);

// Text that came from outside (a team's names, a file name), made safe to
// show on a terminal or in a line of a file: UTF-8, with every control
// character (C0, DEL, C1) written as \xNN or \uNNNN, every character that
// reorders or hides text (bidirectional controls, zero-width marks, line and
// paragraph separators, the byte order mark) as \uNNNN and every unpaired
// surrogate as \uDCNN, so that nothing can move a cursor, forge a line or
// pass for another character; spaces are kept as they are.
std::string escapedForDisplay(std::u16string_view text);
// The same in double quotes, with a quote and a backslash inside escaped.
std::string quotedForDisplay(std::u16string_view text);

}  // namespace qk
