/*
 * Fills the fixed-size text slots of a TeamInfo and reads them back.
 */
#include "protocol/match_protocol.h"

#include <algorithm>

namespace qk {

bool fillTeamSlot(TeamSlot& slot, std::u16string_view text) {
    slot.fill(u'\0');
    // A text of 19 units fits; 20 would leave no room for the NUL.
    if (text.size() >= slot.size()) return false;
    std::ranges::copy(text, slot.begin());
    return true;
}

std::u16string_view teamSlotText(const TeamSlot& slot) {
    const auto end = std::ranges::find(slot, u'\0');
    return {slot.data(), static_cast<std::size_t>(end - slot.begin())};
}

}  // namespace qk
