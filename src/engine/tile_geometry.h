// How a generation splits the image into tiles: built once per generation, it gives every
// tile's window and the window of the tile that holds a pixel.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/region.h"

namespace blobscope {

class TileGeometry {
public:
    // One tile covering the image.
    static TileGeometry whole(int32_t rows, int32_t cols);
    // `tilesDown` by `tilesAcross` tiles of rows / tilesDown by cols / tilesAcross pixels;
    // rows and columns beyond the last whole tile are not labelled. Throws
    // std::invalid_argument, naming `caller`, when a count is 0. Negative counts, or counts
    // larger than the image, give a geometry without tiles.
    static TileGeometry tiled(int32_t rows, int32_t cols, int32_t tilesDown, int32_t tilesAcross,
                              const char* caller);

    bool hasTiles() const { return tilesDown_ > 0 && tilesAcross_ > 0 && height_ > 0 && width_ > 0; }
    bool isWhole() const { return height_ == rows_ && width_ == cols_; }
    int32_t tilesDown() const { return hasTiles() ? tilesDown_ : 0; }
    int32_t tilesAcross() const { return hasTiles() ? tilesAcross_ : 0; }

    Window tile(int32_t k, int32_t l) const {
        return Window{k * height_, (k + 1) * height_, l * width_, (l + 1) * width_};
    }
    Window tileHolding(Pixel p) const { return tile(p.row / height_, p.col / width_); }
    // Where `row` of the tile holding `p` stands among the rows of all tiles, taken tile
    // by tile in tile order: the order in which a generation stores its runs.
    size_t tileRowIndex(Pixel p, int32_t row) const {
        const int32_t k = p.row / height_, l = p.col / width_;
        return (size_t(k) * size_t(tilesAcross_) + size_t(l)) * size_t(height_) +
               size_t(row - k * height_);
    }
    int32_t tileHeight() const { return height_; }

private:
    int32_t rows_ = 0;
    int32_t cols_ = 0;
    int32_t tilesDown_ = 0;
    int32_t tilesAcross_ = 0;
    int32_t height_ = 0;
    int32_t width_ = 0;
};

}  // namespace blobscope
