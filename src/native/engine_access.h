// An engine labelled whole or by tiles, and its small-object removal with the same tiles.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "engine/region_management.h"

namespace blobscope::native {

// Tiles down and across; none labels the whole image at once.
using Tiles = std::optional<std::pair<int32_t, int32_t>>;

// An engine over `image`, labelled as `tiles` says, object regions with `connectivity`.
// `threads` > 0. A quiet engine prints nothing; one that is not prints the progress lines
// of the Blobscope module's engine.
std::unique_ptr<RegionManagement> labelledEngine(ImageRows image, const Tiles& tiles,
                                                 int32_t threads, Connectivity connectivity,
                                                 bool quiet = true);

// Runs the small-object removal on a labelled engine, with the same tiles; `interrupted` is
// asked between its cycles.
RemovalOutcome removeSmall(RegionManagement& engine, int32_t minObject, int32_t minHole,
                           const Tiles& tiles, const InterruptionCheck& interrupted = {});

}  // namespace blobscope::native
