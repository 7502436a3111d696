// Commands that came too late for something, as the match's JSON and the
// replay's both give them.
#pragma once

#include <nlohmann/json.hpp>

#include "match/engine/engine.h"

namespace qk {

// The worst figure's key names its unit, as every key that holds a time does.
inline nlohmann::ordered_json slowJson(const SlowCommands& slow, double scale, const char* worstKey) {
    using Json = nlohmann::ordered_json;
    return Json{{"count", slow.count},
                {worstKey, slow.count > 0 ? Json(static_cast<double>(slow.worstNanoseconds) / scale) : Json(nullptr)},
                {"worstState", slow.count > 0 ? Json(slow.worstState) : Json(nullptr)}};
}

}  // namespace qk
