// What the engine's public calls take: a view of an image of any integer type where it lies,
// and which pixels of one value touch.
#pragma once

#include <cstddef>
#include <cstdint>

namespace blobscope {

// A row-major image of values of type T: pixel (r, c) is pixels[r * stride + c]. The
// engine's own image has 16-bit values; images of any integer type may be labelled where
// they lie (labelInPlace).
template <class T>
struct PixelView {
    const T* pixels = nullptr;
    size_t stride = 0;
};
using ImageView = PixelView<int16_t>;

// Which pixels of one value touch: the four edge neighbours, or all eight with the
// corners. Only object regions (non-zero values) take the eight: background regions stay
// 4-connected, the dual pair under which a diagonal chain of object pixels closes a hole.
enum class Connectivity : int { four = 1, eight = 2 };

}  // namespace blobscope
