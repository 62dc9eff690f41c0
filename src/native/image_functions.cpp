/*
 * Binds five image functions to Python, each of which checks its arguments, works without the
 * interpreter lock into C++ buffers, and builds Python objects once the lock is back. Whole images
 * take a shorter path where there is one: label works straight from the pixels, and regions first
 * tries a two-valued byte mask. Everything else goes through a fresh engine in withLabelledEngine.
 * Failures found while unlocked are carried out as values and raised afterwards.
 */
#include "native/image_functions.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <iterator>

#include "engine/image_labelling.h"
#include "engine/label_image.h"
#include "engine/mask_labeller.h"
#include "engine/mask_regions.h"
#include "native/boundary_pixels.h"
#include "native/labelled_call.h"
#include "native/owned_array.h"
#include "native/region_table.h"
#include "native/result_arrays.h"

namespace py = pybind11;

namespace blobscope::native {
namespace {

template <class T>
ImageBuffer<T> bufferOf(const ArrayView& view) {
    return ImageBuffer<T>(size_t(view.rows * view.cols));
}

// Element is the type NumPy sees and T the type stored, so boundaries can fill uint8_t marks and
// return them as bool. The buffer must hold rows * cols values, as bufferOf makes it.
template <class Element, class T>
py::array_t<Element> imageArray(ImageBuffer<T>&& buffer, const ArrayView& view) {
    return ownedArray<T, typename ImageBuffer<T>::allocator_type, Element>(
        std::move(buffer), {py::ssize_t(view.rows), py::ssize_t(view.cols)});
}

// Labels a whole image without an engine, of any values: 8-bit images and integer images
// in this machine's byte order with contiguous rows where they lie, others from a copy.
int32_t labelWhole(const ArrayView& view, int32_t threads, Connectivity connectivity,
                   ImageBuffer<int32_t>& labels) {
    OutOfRange outside;
    int32_t count = 0;
    {
        py::gil_scoped_release unlocked;
        // Capped by image size, so a small image may run on fewer threads than the call asked for.
        threads = usefulThreads(view, threads);
        const auto rows = int32_t(view.rows), cols = int32_t(view.cols);
        // Generic over the pixel type, so each way of reading the image shares one allocation and
        // one call. The label buffer is made only when a readable form is found, so an image
        // refused for a value out of range never gets one.
        const auto labelled = [&](auto pixels) {
            labels = bufferOf<int32_t>(view);
            return labelInPlace(pixels, rows, cols, threads, labels.data(), connectivity);
        };
        const EightBitView eightBit = eightBitView(view);
        // Tries the view as an image of T, and labels it where it lies if it is one.
        bool done = false;
        const auto inPlace = [&](auto type) {
            using T = decltype(type);
            const PixelView<T> pixels = nativeView<T>(view);
            // After one type has matched, the remaining attempts fall through here, so the image
            // is labelled once.
            if (done || pixels.pixels == nullptr) return;
            count = labelled(pixels);
            done = true;
        };
        // Signed bytes are viewed as int8_t so that 0xFF reads as -1, not 255. The stride carries
        // over unchanged because both types are one byte wide.
        if (eightBit.bytes.pixels != nullptr && eightBit.isSigned) {
            count = labelled(PixelView<int8_t>{reinterpret_cast<const int8_t*>(eightBit.bytes.pixels),
                                               eightBit.bytes.stride});
            done = true;
        } else if (eightBit.bytes.pixels != nullptr) {
            count = labelled(eightBit.bytes);
            done = true;
        }
        inPlace(int16_t{});
        inPlace(uint16_t{});
        inPlace(int32_t{});
        inPlace(uint32_t{});
        inPlace(int64_t{});
        inPlace(uint64_t{});
        // No direct view fitted, so the values are read into an ImageRows, whose rows lie end to
        // end with a stride of cols. Only this path can report a value out of range.
        if (!done) {
            ImageRows copy;
            outside = readImage(view, copy, threads);
            if (!outside.found) count = labelled(ImageView{copy.values.data(), size_t(view.cols)});
        }
    }
    // Raised after the unlocked block has closed, so the error leaves with the interpreter lock
    // held.
    if (outside.found) throw py::value_error(outside.message());
    return count;
}

py::tuple label(const py::array& image, const Tiles& tiles, int32_t threads,
                 int32_t connectivity) {
    const ArrayView view = checkedView(image, tiles, threads);
    const Connectivity joined = connectivityOf(connectivity);
    ImageBuffer<int32_t> labels;
    // An image without pixels goes on to the engine path, which accepts it and yields an empty
    // label array.
    if (!tiles && view.rows > 0 && view.cols > 0) {
        const int32_t count = labelWhole(view, threads, joined, labels);
        return py::make_tuple(imageArray<int32_t>(std::move(labels), view), count);
    }
    // The lambda runs without the interpreter lock, so it fills a plain buffer; the NumPy array is
    // made after it returns.
    const int32_t count = withLabelledEngine(view, tiles, threads, joined, [&](RegionManagement& engine) {
        labels = bufferOf<int32_t>(view);
        engine.writeImage(labels.data());
        return engine.numRegions();
    });
    return py::make_tuple(imageArray<int32_t>(std::move(labels), view), count);
}

py::array_t<bool> boundaries(const py::array& image, const Tiles& tiles, int32_t threads,
                      int32_t connectivity) {
    const ArrayView view = checkedView(image, tiles, threads);
    const Connectivity joined = connectivityOf(connectivity);
    ImageBuffer<uint8_t> marks;
    withLabelledEngine(view, tiles, threads, joined, [&](RegionManagement& engine) {
        marks = bufferOf<uint8_t>(view);
        engine.markBoundaries(marks.data());
        // The value is unused, but withLabelledEngine keeps the result in an optional, which
        // cannot hold void.
        return 0;
    });
    return imageArray<bool>(std::move(marks), view);  // bytes of 0 and 1
}

// The table of the object regions of a whole two-valued byte image labelled on one band,
// by bits and where it lies (MaskRegions); false, and nothing done, for any other image.
bool maskRegionTable(const ArrayView& view, int32_t threads, Connectivity connectivity,
                     RegionTable& table) {
    const EightBitView eightBit = eightBitView(view);
    const auto rows = int32_t(view.rows), cols = int32_t(view.cols);
    // The order of these tests matters. The null test comes first because isTwoValued is handed
    // those pixels, and isTwoValued comes last so that an image already turned down for its bands
    // or its run bound is not examined.
    if (eightBit.bytes.pixels == nullptr ||
        labellingBands(TileGeometry::whole(rows, cols), usefulThreads(view, threads)) > 1 ||
        MaskLabeller::maxRunsOf(rows, cols) > RunLabeller::kMaxRuns ||
        !MaskLabeller::isTwoValued(eightBit.bytes, rows, cols)) {
        return false;
    }
    try {
        MaskRegions found;
        const int32_t count = found.label(eightBit.bytes, rows, cols, eightBit.isSigned, connectivity);
        // Assigned as the last step, so an allocation that fails earlier leaves the caller's table
        // as it was.
        table = regionTable(found.records().data(), found.sums().data(), size_t(count), 1);
        return true;
    } catch (const std::bad_alloc&) {
        return false;  // room refused: the engine counts the runs first
    }
}

py::dict regions(const py::array& image, bool background, const Tiles& tiles, int32_t threads,
                 int32_t connectivity) {
    const ArrayView view = checkedView(image, tiles, threads);
    const Connectivity joined = connectivityOf(connectivity);
    // The mask path yields object regions of a whole image only, so a call for background rows or
    // with tiles goes straight to the engine.
    if (!background && !tiles) {
        RegionTable table;
        bool done = false;
        {
            py::gil_scoped_release unlocked;
            done = maskRegionTable(view, threads, joined, table);
        }
        // Builds a Python dict, so it has to stay outside the unlocked block above.
        if (done) return tableColumns(std::move(table));
    }
    // Also reached when the mask path declined, in which case the image is read and labelled from
    // the start.
    RegionTable table = withLabelledEngine(view, tiles, threads, joined, [&](RegionManagement& engine) {
        return regionTable(engine, background, engine.threads());
    });
    return tableColumns(std::move(table));
}

py::tuple boundary_pixels(const py::array& image, const Tiles& tiles, int32_t threads,
                           int32_t connectivity) {
    const ArrayView view = checkedView(image, tiles, threads);
    const Connectivity joined = connectivityOf(connectivity);
    BoundaryPixels found = withLabelledEngine(view, tiles, threads, joined, [&](RegionManagement& engine) {
        return boundaryPixels(engine);
    });
    return boundaryPixelArrays(std::move(found));
}

py::tuple remove_small(const py::array& image, int32_t minObject, int32_t minHole,
                       const Tiles& tiles, int32_t threads, int32_t connectivity) {
    const ArrayView view = checkedView(image, tiles, threads);
    const Connectivity joined = connectivityOf(connectivity);
    ImageBuffer<uint8_t> kept;
    const RemovalOutcome outcome =
        withLabelledEngine(view, tiles, threads, joined, [&](RegionManagement& engine) {
            // signalRaised takes the interpreter lock back for its own duration, which is why it
            // may be called from this unlocked work.
            const RemovalOutcome done = removeSmall(engine, minObject, minHole, tiles, signalRaised);
            // Leaves kept empty; the check after the call raises before the buffer could be
            // wrapped.
            if (done.interrupted) return done;
            // The removal leaves 0 and 1 in the engine's image.
            kept = bufferOf<uint8_t>(view);
            const int16_t* painted = engine.image().data();
            // Narrows int16 pixels to bytes by comparing with 0, so any nonzero value becomes 1.
            for (size_t i = 0; i < kept.size(); ++i) kept[i] = uint8_t(painted[i] != 0);
            return done;
        });
    // The signal handler's exception is still set in the interpreter, and error_already_set picks
    // it up, which needs the lock that withLabelledEngine has given back by now.
    if (outcome.interrupted) throw py::error_already_set();
    return py::make_tuple(imageArray<uint8_t>(std::move(kept), view), outcome.cycles,
                          outcome.repeated);
}

}  // namespace

void registerImageFunctions(py::module_& m) {
    // One default shared by all five functions: 1 joins pixels across their four edges, 2 across
    // corners too.
    const auto connectivity = py::arg("connectivity") = 1;
    // tiles and threads have no default, so a caller passes None for tiles to have the image
    // labelled whole.
    m.def("label", &label, py::arg("image"), py::arg("tiles"), py::arg("threads"), connectivity,
          "(labels, number of object regions)");
    m.def("regions", &regions, py::arg("image"), py::arg("background"), py::arg("tiles"),
          py::arg("threads"), connectivity,
          "{column name: 1-D array}, one row per region in ascending id");
    m.def("boundaries", &boundaries, py::arg("image"), py::arg("tiles"), py::arg("threads"),
          connectivity, "bool image: the boundary pixels of every object region");
    m.def("boundary_pixels", &boundary_pixels, py::arg("image"), py::arg("tiles"),
          py::arg("threads"), connectivity,
          "((K, 2) row/col in flood-fill order, per-region offsets)");
    m.def("remove_small", &remove_small, py::arg("image"), py::arg("min_object"),
          py::arg("min_hole"), py::arg("tiles"), py::arg("threads"), connectivity,
          "(the removal's 0/1 image, cycles, whether the cycles repeated)");
}

}  // namespace blobscope::native
