// The Python object around an engine: methods refuse an instance whose __init__ never ran,
// and pickling is refused for every protocol in the same words.
#pragma once

#include <pybind11/pybind11.h>

#include "engine/region_management.h"

namespace blobscope {

// Throws TypeError when `source` is a RegionManagement whose engine was never constructed
// (made by __new__ alone, or by a subclass that skipped the base __init__).
void requireConstructedEngine(pybind11::handle source);

// Raises the TypeError that pickling an engine gives at protocol 2 and above. Bound as
// __reduce__, which object.__reduce_ex__ then calls for every protocol; without it
// protocols 0 and 1 would try to build a bare base object and end the process.
[[noreturn]] void refusePickling(pybind11::handle self);

}  // namespace blobscope

namespace pybind11::detail {

// pybind11 hands a method a lazily allocated, unconstructed engine when __init__ never ran;
// this caster refuses such an instance before any method reads it.
template <>
class type_caster<blobscope::RegionManagement>
    : public type_caster_base<blobscope::RegionManagement> {
public:
    bool load(handle source, bool convert) {
        blobscope::requireConstructedEngine(source);
        return type_caster_base<blobscope::RegionManagement>::load(source, convert);
    }
};

}  // namespace pybind11::detail
