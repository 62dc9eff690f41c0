// The global step over parts of regions: which parts join into one region, and the
// features of a region from its parts' sums.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "features/shape_features.h"

namespace blobscope::chunks {

// Connected components of `count` nodes joined by the pairs (a[k], b[k]): component ids
// 0, 1, ... in the order of each component's smallest node.
std::vector<int64_t> components(int64_t count, const int64_t* a, const int64_t* b, size_t pairs);

// Adds the sums of every part (kSumFields int64 values each, in coordinates of a chunk whose
// first pixel is at (originRow, originCol) of the image) into its group, exactly, and
// computes each group's features.
std::vector<WideFeatures> measureGroups(const int64_t* sums, const int64_t* originRow,
                                        const int64_t* originCol, const int64_t* group,
                                        size_t parts, size_t groups);

}  // namespace blobscope::chunks
