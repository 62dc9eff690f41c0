// The JSON reports over an engine's object regions. Each builds a fresh text and leaves
// the engine as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/region_management.h"

namespace blobscope::reports {

// The record of one region: its eighteen members, "ID" first.
std::string regionToJSON(const RegionRecord& region, const ShapeFeatures& features);
// Every object region's record, keyed by id, in ascending id.
std::string writeJSON(const RegionManagement& engine);
// The same text written at `out`, which has room for featureReportBound(engine)
// characters; returns its length. For callers that own the text's final storage.
size_t writeJSON(const RegionManagement& engine, char* out);
size_t featureReportBound(const RegionManagement& engine);
// The boundary pixels of object region `id` in flood-fill order; "{}" for no such region.
std::string extractBoundary(const RegionManagement& engine, int32_t id);
// The boundary pixels of every object region, with one running key.
std::string extractAllBnd(const RegionManagement& engine);

}  // namespace blobscope::reports
