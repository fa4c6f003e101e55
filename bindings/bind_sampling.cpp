/*
 * Exposes the sampling flag bits to Python as an arithmetic enumeration, with the combination of
 * Adaptive and Stratified beside it as a plain integer attribute.
 */
#include <nanobind/nanobind.h>

#include "bindings.h"
#include "quor/records.h"

namespace quor::python {

void bind_sampling(nb::module_ &m) {
    nb::enum_<SamplingFlagBits>(m, "SamplingFlags", nb::is_arithmetic())
        .value("Empty", SamplingFlagBits::Empty)
        .value("Adaptive", SamplingFlagBits::Adaptive)
        .value("Stratified", SamplingFlagBits::Stratified);
    m.attr("DefaultSamplingFlags") =
        uint8_t(SamplingFlagBits::Adaptive | SamplingFlagBits::Stratified);
}

} // namespace quor::python
