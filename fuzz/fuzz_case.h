// What one fuzz input stands for: an image handed to the engine in one of its forms, and a
// short sequence of operations with their arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace blobscope::fuzz {

enum class Construction {
    Default,     // RegionManagement(): no image at all
    NestedRows,  // ImageRows::fromRows over rows that may differ in length
    FlatImage,   // an ImageRows filled directly, as the module's fast paths do
};

enum class OpKind { Generate, GenerateTiled, Remove, RemoveTiled, ProbeBoundary };

struct Op {
    OpKind kind;
    int32_t thresholdForeground = 0;
    int32_t thresholdBackground = 0;
    int32_t tilesDown = 1;
    int32_t tilesAcross = 1;
    int32_t id = 0;  // ProbeBoundary
};

struct FuzzCase {
    Construction construction = Construction::FlatImage;
    int32_t rows = 0;
    int32_t cols = 0;  // length of the first row
    std::vector<std::vector<int16_t>> nestedRows;  // NestedRows only; may be ragged
    std::vector<int16_t> values;                   // rows * cols, row-major
    std::vector<Op> ops;
};

FuzzCase decodeFuzzCase(const uint8_t* data, size_t size);

}  // namespace blobscope::fuzz
