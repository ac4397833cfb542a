// When a run ends. The rule is asked after every event and whenever the
// deadline it last declared has come, never in between: nothing else can
// change its answer, so a processor model may jump time up to the next of
// those moments. A rule that declares no deadline can change its answer at
// any moment and is asked at every step.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <type_traits>

#include "chip/clock.h"

namespace sim {

struct StopRule {
    std::function<bool()> stop;
    // The next time its answer may change without an event (kNever: only
    // events change it). Empty: at any moment.
    std::function<Picos()> deadline;

    StopRule() = default;
    template <class F>
        requires std::is_invocable_r_v<bool, F> && (!std::same_as<std::decay_t<F>, StopRule>)
    StopRule(F f) : stop(std::move(f))
    {
    }
    StopRule(std::function<bool()> s, std::function<Picos()> d) : stop(std::move(s)), deadline(std::move(d)) {}

    // Ends the run once the clock reaches t.
    static StopRule at(const Clock &clock, Picos t)
    {
        return {[&clock, t] { return clock.now() >= t; }, [t] { return t; }};
    }
};

// The rule as a processor model asks it.
class StopCheck {
public:
    explicit StopCheck(const Clock &clock) : clock_(&clock) {}
    void set(StopRule rule)
    {
        rule_ = std::move(rule);
        seen_ = clock_->changes() - 1;  // ask at the next step
        deadline_cycle_ = 0;
    }
    void clear() { set({}); }
    // Whether the rule must be asked at this step.
    bool due() const
    {
        return rule_.stop && (clock_->changes() != seen_ || clock_->cycles() >= deadline_cycle_);
    }
    // Asks it; true means stop.
    bool ask()
    {
        seen_ = clock_->changes();
        bool stop = rule_.stop();
        deadline_cycle_ = rule_.deadline ? clock_->cycle_at(rule_.deadline()) : clock_->cycles();
        return stop;
    }
    // No step before this cycle count needs the rule (unless an event runs).
    std::uint64_t deadline_cycle() const { return rule_.stop ? deadline_cycle_ : UINT64_MAX; }

private:
    const Clock *clock_;
    StopRule rule_;
    std::uint64_t seen_ = 0;
    std::uint64_t deadline_cycle_ = 0;
};

}  // namespace sim
