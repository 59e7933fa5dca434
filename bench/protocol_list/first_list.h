// The first protocol list of a fresh process over a filled journal on the cluster of the VT_PG_*
// variables, beside a bare libpq read of the same rows; prints its table.
#pragma once

namespace veltrano::bench {

void FirstListAfterStart(bool tiny);

}  // namespace veltrano::bench
