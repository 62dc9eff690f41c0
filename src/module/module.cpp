// The Blobscope module: two NumPy conversions and the RegionManagement engine class.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>

#include "runtime/buffer_pool.h"
#include "engine/region_management.h"
#include "module/casters.h"
#include "module/engine_object.h"
#include "module/numpy_conversion.h"
#include "module/report_strings.h"
#include "reports/reports.h"

namespace py = pybind11;
using blobscope::ImageRows;
using blobscope::LabelRows;
using blobscope::RegionManagement;
using blobscope::RemovalOutcome;

namespace {

// Between cycles a removal runs the Python signal handlers, so that Ctrl-C stops it.
bool signalRaised() { return PyErr_CheckSignals() != 0; }

// An interrupted removal raises the handler's exception (KeyboardInterrupt for Ctrl-C). One
// that had to stop on a repeating cycle says so as a RuntimeWarning, which a caller may have
// turned into an error.
void reportRemoval(const RemovalOutcome& outcome, const char* method) {
    if (outcome.interrupted) throw py::error_already_set();
    if (!outcome.repeated) return;
    const std::string message =
        std::string(method) + " stopped after " + std::to_string(outcome.cycles) +
        " cycles: the last cycle painted an image that an earlier cycle had painted, so the "
        "cycles would never settle";
    if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) != 0) {
        throw py::error_already_set();
    }
}

// Callers build engine after engine over images of one size (frames, tiles, a loop over
// files); the buffers of an engine they drop serve the next, instead of memory the system
// must fault in and zero anew. The module has no call that would release them, so it keeps
// less than the NumPy face does: enough for the image and runs of one 4096 x 4096 engine.
constexpr size_t kModuleKeptBytes = size_t(256) << 20;

}  // namespace

PYBIND11_MODULE(Blobscope, m) {
    blobscope::BufferPool::keep(true, kModuleKeptBytes);
    m.def("Create2DArrayFromNumpy", &blobscope::rowsFromArray<int32_t>,
          "Create 2d array of the integer type for c++ processing", py::arg("input_image"));
    m.def("Create2DArrayFromNumpy", &blobscope::rowsFromArray<uint8_t>,
          "Create 2d array of the byte type for c++ processing", py::arg("input_image"));
    m.def("imageToPyArray", &blobscope::arrayFromRows, "Put the output image back to pyarray",
          py::arg("out_image"));

    py::class_<RegionManagement> engineClass(m, "RegionManagement");
    engineClass.def(py::init<>())
        .def(py::init<ImageRows>())
        .def("regionGeneration", &RegionManagement::regionGeneration)
        .def("regionGeneration2", &RegionManagement::regionGeneration2)
        .def(
            "removeSmallObjs",
            [](RegionManagement& engine, int32_t thresholdForeground, int32_t thresholdBackground) {
                reportRemoval(
                    engine.removeSmallObjs(thresholdForeground, thresholdBackground, signalRaised),
                    "removeSmallObjs");
            },
            py::arg("threshold_forground"), py::arg("threshold_background"))
        .def("removeSmallObjs2",
             [](RegionManagement& engine, int32_t thresholdForeground, int32_t thresholdBackground,
                int32_t tilesDown, int32_t tilesAcross) {
                 reportRemoval(engine.removeSmallObjs2(thresholdForeground, thresholdBackground,
                                                       tilesDown, tilesAcross, signalRaised),
                               "removeSmallObjs2");
             })
        .def("writeJSON",
             [](const RegionManagement& engine) {
                 return blobscope::module::writtenReportString(
                     blobscope::reports::featureReportBound(engine),
                     [&](char* out) { return blobscope::reports::writeJSON(engine, out); });
             })
        .def("extractBoundary", &blobscope::reports::extractBoundary, py::arg("ID"))
        .def("writeImage",
             [](const RegionManagement& engine) {
                 return LabelRows{engine.writeImage(), engine.rows(), engine.cols()};
             })
        .def("extractAllBnd",
             [](const RegionManagement& engine) {
                 return blobscope::module::reportString(blobscope::reports::extractAllBnd(engine));
             })
        .def("numRegions", &RegionManagement::numRegions);
    engineClass.attr("__reduce__") =
        py::cpp_function(&blobscope::refusePickling, py::is_method(engineClass),
                         py::name("__reduce__"));

    m.attr("__version__") = BLOBSCOPE_VERSION;  // pyproject.toml's, passed by the build
}
