// Small statistics the benchmarks share.
// Pure functions on measured values.
#pragma once

#include <algorithm>
#include <vector>

namespace benchutil {

// The median (the mean of the two middle values for an even count); 0 for none.
inline double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

}  // namespace benchutil
