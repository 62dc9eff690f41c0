#include "module/engine_object.h"

#include <string>
#include <typeinfo>

namespace py = pybind11;

namespace blobscope {

void requireConstructedEngine(py::handle source) {
    static const py::detail::type_info* const engineType =
        py::detail::get_type_info(typeid(RegionManagement));
    if (engineType == nullptr || !source || !PyObject_TypeCheck(source.ptr(), engineType->type)) {
        return;  // not an engine: the ordinary conversion refuses it
    }
    auto* instance = reinterpret_cast<py::detail::instance*>(source.ptr());
    const auto holder = instance->get_value_and_holder(engineType, false);
    if (holder && holder.holder_constructed()) return;
    // pybind11's own words for an instance whose __init__ did not run.
    throw py::type_error(py::detail::get_fully_qualified_tp_name(engineType->type) +
                         ".__init__() must be called when overriding __init__");
}

void refusePickling(py::handle self) {
    throw py::type_error("cannot pickle '" + std::string(Py_TYPE(self.ptr())->tp_name) +
                         "' object");
}

}  // namespace blobscope
