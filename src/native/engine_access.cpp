/*
 * Builds an engine and labels it whole or by tiles, then runs the matching form of small-object
 * removal on it. The caller hands the same tiles to both steps. An image without pixels passes
 * through both as an empty engine and a default outcome.
 */
#include "native/engine_access.h"

namespace blobscope::native {

std::unique_ptr<RegionManagement> labelledEngine(ImageRows image, const Tiles& tiles,
                                                 int32_t threads, Connectivity connectivity,
                                                 bool quiet) {
    // An image without pixels has no regions; the engine refuses to label it.
    if (image.rows == 0 || image.cols == 0) return std::make_unique<RegionManagement>();
    auto engine = std::make_unique<RegionManagement>(std::move(image), quiet);
    // Threads and connectivity are set before region generation starts, so that the labelling runs
    // with them.
    engine->setThreads(threads);
    engine->setConnectivity(connectivity);
    if (tiles) {
        engine->regionGeneration2(tiles->first, tiles->second);
    } else {
        engine->regionGeneration();
    }
    return engine;
}

RemovalOutcome removeSmall(RegionManagement& engine, int32_t minObject, int32_t minHole,
                           const Tiles& tiles, const InterruptionCheck& interrupted) {
    // Such an engine was never labelled, so the removal is not started on it.
    if (engine.rows() == 0 || engine.cols() == 0) return {};
    if (tiles) {
        return engine.removeSmallObjs2(minObject, minHole, tiles->first, tiles->second, interrupted);
    }
    return engine.removeSmallObjs(minObject, minHole, interrupted);
}

}  // namespace blobscope::native
