#include "pacer.h"

#include <algorithm>

namespace live {

std::chrono::nanoseconds Pacer::wait(sim::Picos t, Wall w)
{
    if (!pace_) return {};
    if (!anchored_ || t < sim0_) restart(t, w);
    const double real_s = sim::to_seconds(t - sim0_) / *pace_;
    const Wall due = wall0_ + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(real_s));
    if (due > w) return due - w;
    if (w - due > kMaxLag) restart(t, w);
    return {};
}

sim::Picos Pacer::step() const
{
    // About 50 looks a real second at any pace, at most one every 100
    // simulated ms: the page's frames come at a tenth of that.
    if (!pace_) return sim::ms(100);
    const double s = std::clamp(*pace_ / 50.0, 1e-4, 0.1);
    return static_cast<sim::Picos>(s * 1e12);
}

}  // namespace live
