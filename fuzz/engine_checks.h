// Checks of an engine after each fuzzed operation: the invariants of its labelling and
// reports on their own, and exact agreement with the naive labelling.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/region_management.h"
#include "naive_engine.h"

namespace blobscope::fuzz {

// Prints what broke, with the step being checked, and aborts so the fuzzer keeps the input.
[[noreturn]] void broken(const std::string& what);
void setCheckContext(std::string context);

#define FUZZ_REQUIRE(condition, what)                              \
    do {                                                           \
        if (!(condition)) ::blobscope::fuzz::broken(what);         \
    } while (0)

// Everything a caller can read back from an engine.
struct EngineReadout {
    std::vector<int16_t> image;
    std::vector<int32_t> labels;
    std::string featureReport;
    std::string allBoundaries;
    int32_t objectCount = 0;
    bool operator==(const EngineReadout& other) const;
};

EngineReadout readOut(const RegionManagement& engine);

// `scanned` marks the pixels that lie in a tile of the last generation.
void checkInvariants(const RegionManagement& engine, const std::vector<bool>& scanned);
void checkAgainstNaive(const RegionManagement& engine, const NaiveEngine& naive);

}  // namespace blobscope::fuzz
