// The names of a region's features in the order that every table and report gives them, each
// with the member of BasicFeatures that holds it: the one list that the region tables, the
// feature report and the chunk core read. A table's first column, before them, is the id.
#pragma once

#include <array>
#include <cstddef>

#include "features/shape_features.h"

namespace blobscope {

inline constexpr const char* kIdName = "ID";

template <class Value, class Count>
struct FeatureField {
    const char* name;
    Value BasicFeatures<Count>::*member;
};

template <class Count>
struct FeatureFields {
    using Features = BasicFeatures<Count>;
    // The counts and the boundary centroid, integers.
    static constexpr std::array<FeatureField<Count, Count>, 5> kIntegers = {{
        {"pixel_area", &Features::pixel_area},
        {"area", &Features::area},
        {"centroid_X", &Features::centroid_X},
        {"centroid_Y", &Features::centroid_Y},
        {"perimeter", &Features::perimeter},
    }};
    static constexpr std::array<FeatureField<float, Count>, 12> kFloats = {{
        {"thickness", &Features::thickness},
        {"length", &Features::length},
        {"width", &Features::width},
        {"shapeIndex", &Features::shapeIndex},
        {"compactness", &Features::compactness},
        {"elongatedness", &Features::elongatedness},
        {"asymmetry", &Features::asymmetry},
        {"orientation", &Features::orientation},
        {"fractal", &Features::fractal},
        {"rectangularity", &Features::rectangularity},
        {"ellipticity", &Features::ellipticity},
        {"triangularity", &Features::triangularity},
    }};
};

// The names alone (the same for every Count): the id and the integer features, the float
// features, and all of them in report order.
inline constexpr auto kIntegerNames = [] {
    constexpr auto& fields = FeatureFields<int32_t>::kIntegers;
    std::array<const char*, 1 + fields.size()> names{kIdName};
    for (size_t k = 0; k < fields.size(); ++k) names[1 + k] = fields[k].name;
    return names;
}();
inline constexpr auto kFloatNames = [] {
    constexpr auto& fields = FeatureFields<int32_t>::kFloats;
    std::array<const char*, fields.size()> names{};
    for (size_t k = 0; k < fields.size(); ++k) names[k] = fields[k].name;
    return names;
}();
inline constexpr auto kRecordNames = [] {
    std::array<const char*, kIntegerNames.size() + kFloatNames.size()> names{};
    for (size_t k = 0; k < kIntegerNames.size(); ++k) names[k] = kIntegerNames[k];
    for (size_t k = 0; k < kFloatNames.size(); ++k) names[kIntegerNames.size() + k] = kFloatNames[k];
    return names;
}();

}  // namespace blobscope
