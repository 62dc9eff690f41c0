/*
 * Works in two steps that share no state: pairs of touching parts become component ids by
 * union-find, and per-part sums become features per group. The ids run from 0 without gaps, so
 * they can serve directly as the group index of the second step. Sums are first moved into image
 * coordinates, then added, and features are computed once per group from the totals.
 */
#include "native/chunks/region_merge.h"

#include <algorithm>
#include <numeric>

#include "engine/chunk_labelling.h"

namespace blobscope::chunks {
namespace {

// Each step points x at its grandparent, which shortens the path for later calls. From 3 in the
// chain 3, 2, 1, 0, node 3 is hung on 1 and node 1 on 0.
int64_t findRoot(std::vector<int64_t>& parent, int64_t x) {
    while (parent[size_t(x)] != x) {
        parent[size_t(x)] = parent[size_t(parent[size_t(x)])];
        x = parent[size_t(x)];
    }
    return x;
}

// Adds part sums `s`, with coordinates shifted by (dy, dx), to `total`.
void addShifted(const int64_t* s, __int128 dy, __int128 dx, WideSums& total) {
    // Widened before use so that products such as n * dx * dx are formed in 128 bits.
    const __int128 n = s[0], sumX = s[1], sumY = s[2], nb = s[6];
    total.count += s[0];
    total.sumX += sumX + n * dx;
    total.sumY += sumY + n * dy;
    // Expands the sum of (x + dx) squared: for x = 1 and 2 with dx = 10, 5 + 60 + 200 = 265 = 121
    // + 144.
    total.sumXX += s[3] + 2 * dx * sumX + n * dx * dx;
    total.sumYY += s[4] + 2 * dy * sumY + n * dy * dy;
    total.sumXY += s[5] + dx * sumY + dy * sumX + n * dx * dy;
    total.boundaryCount += s[6];
    total.boundarySumX += s[7] + nb * dx;
    total.boundarySumY += s[8] + nb * dy;
}

}  // namespace

std::vector<int64_t> components(int64_t count, const int64_t* a, const int64_t* b, size_t pairs) {
    // The smaller root wins, so every root is its component's smallest node.
    std::vector<int64_t> parent(static_cast<size_t>(count));
    std::iota(parent.begin(), parent.end(), int64_t(0));
    for (size_t k = 0; k < pairs; ++k) {
        const int64_t ra = findRoot(parent, a[k]), rb = findRoot(parent, b[k]);
        if (ra != rb) parent[size_t(std::max(ra, rb))] = std::min(ra, rb);
    }
    std::vector<int64_t> id(static_cast<size_t>(count));
    int64_t next = 0;
    for (int64_t i = 0; i < count; ++i) {
        const int64_t root = findRoot(parent, i);
        // A root is never larger than its members, so its id is already set here. Four nodes with
        // the pair (1, 3) get 0, 1, 2, 1.
        id[size_t(i)] = root == i ? next++ : id[size_t(root)];
    }
    return id;
}

std::vector<WideFeatures> measureGroups(const int64_t* sums, const int64_t* originRow,
                                        const int64_t* originCol, const int64_t* group,
                                        size_t parts, size_t groups) {
    std::vector<WideSums> totals(groups);
    for (size_t p = 0; p < parts; ++p) {
        // Every group[p] must lie in 0 to groups - 1, as nothing checks it here.
        addShifted(sums + p * kSumFields, originRow[p], originCol[p], totals[size_t(group[p])]);
    }
    std::vector<WideFeatures> features(groups);
    for (size_t g = 0; g < groups; ++g) featuresFromSums(totals[g], features[g]);
    return features;
}

}  // namespace blobscope::chunks
