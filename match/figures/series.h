// A series is a vector of records, one a point (a command's state, time and
// when it came; a jump; a state's pace), never vectors side by side that
// only an index ties together. What takes one value a point (a quantile, a
// chart's axis) takes a column of it.
#pragma once

#include <cstddef>
#include <vector>

namespace qk {

// One member of each record, in order.
template <typename Record, typename Value>
std::vector<Value> columnOf(const std::vector<Record>& records, Value Record::*member) {
    std::vector<Value> column;
    column.reserve(records.size());
    for (const Record& record : records) column.push_back(record.*member);
    return column;
}

}  // namespace qk
