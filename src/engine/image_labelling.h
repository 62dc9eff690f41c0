// A generation's labelling of the whole image: the image is cut into bands (horizontal
// strips of the image, or runs of tile rows when tiled), each band is labelled by its own
// RunLabeller, on its own thread when there are several, and the components that cross a
// strip's seam are joined afterwards by union-find over the runs along the seams. Regions
// are filed in the order of their seeds over the whole image, so the result does not
// depend on the number of bands.
#pragma once

#include <algorithm>
#include <functional>
#include <vector>

#include "engine/region.h"
#include "runtime/row_bands.h"
#include "engine/run_labeller.h"
#include "engine/tile_geometry.h"

namespace blobscope {

struct LabellingOutput {
    RunVector& runs;                  // every run, in tile order; labels become region ids
    std::vector<int32_t>& rowStarts;  // first run of every tile row, then the run count
    RegionMap& objects;               // ids 1..N in seed order
    RegionMap& background;            // ids N+1..N+M in seed order
    // False for a caller that wants the object runs' ids alone (a label image): the maps are
    // left empty and the background is not joined, its runs taking the id 0, which spares
    // writing a record for every region, widening its box by every run, and half the joins
    // of an image of many small regions.
    bool records = true;
    // Set, with `records` false and a whole-image geometry: the image's label image (0 for the
    // background) is written here as the ids are given, in the same pass, by every band on its
    // own thread, rather than read from the runs afterwards. Several bands then cut finer
    // (two a thread) and keep no runs: `runs` is left empty.
    int32_t* labels = nullptr;
    // Set with `labels`: its rows are streamed past the caches (runtime/run_writing.h).
    bool streamLabels = false;
    // Set, the runs are counted before labelling, as where the system refuses room for one
    // run a pixel, and this is called between the count and the labelling: a test changes
    // the image there, as another thread may.
    std::function<void()> afterCounting = {};
};

// How many bands labelImage() cuts `geometry` into for `threads` threads: one per row
// (whole image) or tile row at most, and one per `minBandPixels` pixels at most, whatever
// is asked (runtime/row_bands.h); 0 for a geometry without tiles.
int64_t labellingBands(const TileGeometry& geometry, int threads,
                       int64_t minBandPixels = kMinBandPixels);

// The threads that labelImage() asks labellingBands() for bands for when it writes a label
// image of strips (labels without records): two bands a thread, claimed rather than
// assigned, so that a thread that starts late leaves the others fewer rows to wait for.
inline int labelStripThreads(int threads) {
    return int(std::min<int64_t>(threads > 1 ? int64_t(threads) * 2 : threads, 1 << 20));
}

// Labels `image` as `geometry` tiles it, with up to `threads` threads, object regions with
// `connectivity` (background regions always 4-connected), and returns the number of object
// regions. T is int16_t (the engine's image) or, for an image labelled where it lies, any
// integer type of 8 to 64 bits; the records of a type wider than 16 bits hold digests of
// its values (runValue), not the values. Tests lower `minBandPixels` to cut small images
// into many bands.
template <class T>
int32_t labelImage(PixelView<T> image, const TileGeometry& geometry, int threads, LabellingOutput out,
                   Connectivity connectivity = Connectivity::four,
                   int64_t minBandPixels = kMinBandPixels);

}  // namespace blobscope
