#include "threebody/kernel_stable.h"

StableT stable_t(const ThreebodyAmp&, double, double)
{
    return StableT();
}

KernelL1L2 kernel_values(const ThreebodyAmp& amp, const KernelS& ks, const KernelT& kt,
                         const StableT&)
{
    return new_delta_l1l2(amp, ks, kt);
}
