#include "native/labelling.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "native/boundary_pixels.h"
#include "native/labelled_call.h"
#include "native/owned_array.h"
#include "native/region_table.h"
#include "native/result_arrays.h"
#include "reports/reports.h"
#include "runtime/buffer_pool.h"

namespace py = pybind11;

namespace blobscope::native {
namespace {

// A fresh bytes object of `length` bytes, their contents to be written by the caller.
PyObject* newBytes(size_t length) {
    py::gil_scoped_acquire locked;
    PyObject* text = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(length));
    if (text == nullptr) throw py::error_already_set();
    return text;
}

// The bytes shrunk to `length`; only the caller holds them, so their length may still change.
py::bytes shrunkBytes(PyObject* text, size_t length) {
    if (_PyBytes_Resize(&text, Py_ssize_t(length)) != 0) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(text);
}

constexpr const char* kEnded = "the labelling has handed out its label image";

class Labelling {
    // Runs work(engine) without the interpreter lock, one call at a time. The engine's lock is
    // only ever waited for without the interpreter lock, so that work may take that one back.
    template <class Work>
    auto withEngine(Work&& work) {
        py::gil_scoped_release unlocked;
        const std::lock_guard<std::mutex> held(lock_);
        if (!engine_) throw std::logic_error(kEnded);
        return work(*engine_);
    }

public:
    // Reads the image and labels it, whole or by tiles. With `verbose` the engine prints its
    // progress lines to standard output as it works, as the Blobscope module's engine does.
    Labelling(const py::array& image, const Tiles& tiles, int32_t threads, int32_t connectivity,
              bool verbose)
        : tiles_(tiles) {
        const ArrayView view = checkedView(image, tiles, threads);
        const Connectivity joined = connectivityOf(connectivity);
        threads = usefulThreads(view, threads);
        OutOfRange outside;
        {
            py::gil_scoped_release unlocked;
            ImageRows rows;
            outside = readImage(view, rows, threads);
            if (!outside.found) engine_ = labelledEngine(std::move(rows), tiles, threads, joined, !verbose);
        }
        if (outside.found) throw py::value_error(outside.message());
    }

    // Small-object removal with the labelling's tiles: (cycles, whether they repeated).
    // Afterwards every result is that of the removal's image.
    py::tuple removeSmallObjects(int32_t minObject, int32_t minHole) {
        if (minObject < 0 || minHole < 0) {
            throw py::value_error("thresholds must be at least 0, got " + std::to_string(minObject) +
                                  " and " + std::to_string(minHole));
        }
        RemovalOutcome outcome;
        withEngine([&](RegionManagement& engine) {
            outcome = removeSmall(engine, minObject, minHole, tiles_, signalRaised);
        });
        if (outcome.interrupted) throw py::error_already_set();
        return py::make_tuple(outcome.cycles, outcome.repeated);
    }

    int32_t objects() {
        return withEngine([](RegionManagement& engine) { return engine.numRegions(); });
    }

    int32_t backgrounds() {
        return withEngine(
            [](RegionManagement& engine) { return int32_t(engine.backgroundRegions().size()); });
    }

    py::array_t<int32_t> labels() {
        ImageBuffer<int32_t> labels;
        int32_t rows = 0, cols = 0;
        withEngine([&](RegionManagement& engine) {
            rows = engine.rows();
            cols = engine.cols();
            labels = ImageBuffer<int32_t>(size_t(rows) * size_t(cols));
            engine.writeImage(labels.data());
        });
        return ownedArray(std::move(labels), {py::ssize_t(rows), py::ssize_t(cols)});
    }

    // The label image, as the engine's last result: the engine's image (and any buffer kept
    // for reuse) is let go before the labels are made from the runs, and the rest of the
    // engine after, so that no other image-sized buffer is held beside them. Every call
    // after it raises.
    py::array_t<int32_t> takeLabels() {
        ImageBuffer<int32_t> labels;
        int32_t rows = 0, cols = 0;
        {
            py::gil_scoped_release unlocked;
            std::unique_ptr<RegionManagement> engine;
            {
                const std::lock_guard<std::mutex> held(lock_);
                if (!engine_) throw std::logic_error(kEnded);
                engine = std::move(engine_);  // from here on, this call's alone
            }
            rows = engine->rows();
            cols = engine->cols();
            engine->releaseImage();
            BufferPool::releaseAll();
            labels = ImageBuffer<int32_t>(size_t(rows) * size_t(cols));
            engine->writeImage(labels.data());
        }
        return ownedArray(std::move(labels), {py::ssize_t(rows), py::ssize_t(cols)});
    }

    py::dict regions(bool background) {
        RegionTable table;
        withEngine([&](RegionManagement& engine) { table = regionTable(engine, background, engine.threads()); });
        return tableColumns(std::move(table));
    }

    py::tuple boundaryPixelLists() {
        BoundaryPixels found;
        withEngine([&](RegionManagement& engine) { found = boundaryPixels(engine); });
        return boundaryPixelArrays(std::move(found));
    }

    // The report is written straight into the bytes' storage, without the interpreter lock.
    py::bytes featureReport() {
        PyObject* text = nullptr;
        size_t length = 0;
        try {
            withEngine([&](RegionManagement& engine) {
                text = newBytes(reports::featureReportBound(engine));
                length = reports::writeJSON(engine, PyBytes_AS_STRING(text));
            });
        } catch (...) {
            Py_XDECREF(text);
            throw;
        }
        return shrunkBytes(text, length);
    }

    py::bytes boundaryReport() {
        std::string text;
        withEngine([&](RegionManagement& engine) { text = reports::extractAllBnd(engine); });
        return py::bytes(text);
    }

private:
    Tiles tiles_;
    std::unique_ptr<RegionManagement> engine_;
    std::mutex lock_;
};

}  // namespace

void registerLabelling(py::module_& m) {
    py::class_<Labelling>(m, "Labelling",
                          "One engine over one image, labelled once, for every result of it.")
        .def(py::init<const py::array&, const Tiles&, int32_t, int32_t, bool>(), py::arg("image"),
             py::arg("tiles"), py::arg("threads"), py::arg("connectivity") = 1,
             py::arg("verbose") = false)
        .def("remove_small", &Labelling::removeSmallObjects, py::arg("min_object"),
             py::arg("min_hole"), "(cycles, whether the cycles repeated)")
        .def("objects", &Labelling::objects, "the number of object regions")
        .def("backgrounds", &Labelling::backgrounds, "the number of background regions")
        .def("labels", &Labelling::labels, "the label image, int32")
        .def("take_labels", &Labelling::takeLabels,
             "the label image, int32, as the last result: every call after it raises")
        .def("regions", &Labelling::regions, py::arg("background"),
             "{column name: 1-D array}, one row per region in ascending id")
        .def("boundary_pixels", &Labelling::boundaryPixelLists,
             "((K, 2) row/col in flood-fill order, per-region offsets)")
        .def("features_json", &Labelling::featureReport, "the feature report, ASCII bytes")
        .def("boundaries_json", &Labelling::boundaryReport, "the boundary report, ASCII bytes");
}

}  // namespace blobscope::native
