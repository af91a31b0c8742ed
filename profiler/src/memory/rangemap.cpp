#include "memory/rangemap.hpp"

namespace brennovar::memory::rangemap {

// The tracker's instantiation: call-stack ids.
template class RangeMap<std::uint32_t>;

}  // namespace brennovar::memory::rangemap
