/*
 * Fills in the tile sizes and counts from which the header computes windows, for one full-image
 * tile or an even grid.
 */
#include "engine/tile_geometry.h"

#include <stdexcept>
#include <string>

namespace blobscope {

TileGeometry TileGeometry::whole(int32_t rows, int32_t cols) {
    TileGeometry g;
    // isWhole() compares just these sizes, so a 1 by 1 tiling counts as whole too.
    g.rows_ = g.height_ = rows;
    g.cols_ = g.width_ = cols;
    g.tilesDown_ = g.tilesAcross_ = 1;
    return g;
}

TileGeometry TileGeometry::tiled(int32_t rows, int32_t cols, int32_t tilesDown,
                                 int32_t tilesAcross, const char* caller) {
    // Must come before the divisions below, which are undefined for a zero count.
    if (tilesDown == 0 || tilesAcross == 0) {
        throw std::invalid_argument(std::string(caller) + ": tile counts must not be 0, got " +
                                    std::to_string(tilesDown) + " tiles down and " +
                                    std::to_string(tilesAcross) + " across");
    }
    TileGeometry g;
    g.rows_ = rows;
    g.cols_ = cols;
    g.tilesDown_ = tilesDown;
    g.tilesAcross_ = tilesAcross;
    // Rounds down: 10 rows in 3 tiles give height 3, leaving row 9 outside; 2 rows give height 0,
    // so hasTiles() is false.
    g.height_ = rows / tilesDown;
    g.width_ = cols / tilesAcross;
    return g;
}

}  // namespace blobscope
