// Messages that a run may make without end (an image faulting at every
// instruction, firmware restarting at every power-up), told so that they
// cannot flood a terminal: of each kind the first kInFull in full (the
// caller prints those, when count() says so), then one line per simulated
// second that had more, with how many and the last one's detail, and at
// finish() how many there were in all.
//
// Detail is a small value with `std::string text() const`. It is kept as a
// value and turned into text only when a second's line is told, so that a
// storm of messages costs a count each and no formatting.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chip/clock.h"

namespace sim {

template <class Detail>
class MessageSummary {
public:
    static constexpr std::uint64_t kInFull = 5;

    // `source` begins every line ("emulator: ..."); a kind's plural is its
    // name with an "s".
    explicit MessageSummary(std::string source, std::FILE *out = stderr) : source_(std::move(source)), out_(out) {}

    // One more message of `kind` at simulated time `now`: true when it is
    // one of the first kInFull of its kind, which the caller tells in full;
    // otherwise it is only counted, `detail` standing for it in its
    // second's line.
    bool count(std::string_view kind, Picos now, const Detail &detail)
    {
        Kind &k = find(kind);
        if (++k.total <= kInFull) return true;
        const std::uint64_t second = now / kPicosPerSecond;
        if (k.in_second && second != k.second) tell_second(k);
        k.second = second;
        ++k.in_second;
        k.last = detail;
        return false;
    }

    // The last second's count and, for each kind that was summarised, the
    // total. Counting may go on afterwards (a run continued).
    void finish()
    {
        for (Kind &k : kinds_) {
            if (k.in_second) tell_second(k);
            if (k.total > kInFull && k.total != k.told_total) {
                std::fprintf(out_, "%s: %llu %ss in all, the first %llu in full\n", source_.c_str(),
                             static_cast<unsigned long long>(k.total), k.name.c_str(),
                             static_cast<unsigned long long>(kInFull));
            }
            k.told_total = k.total;
        }
    }

    std::uint64_t total(std::string_view kind) const
    {
        for (const Kind &k : kinds_) {
            if (k.name == kind) return k.total;
        }
        return 0;
    }

private:
    struct Kind {
        std::string name;
        std::uint64_t total = 0, told_total = 0;
        std::uint64_t second = 0, in_second = 0;  // the second of the messages not yet told, and how many
        Detail last{};
    };

    Kind &find(std::string_view kind)
    {
        for (Kind &k : kinds_) {
            if (k.name == kind) return k;
        }
        Kind &k = kinds_.emplace_back();
        k.name = kind;
        return k;
    }

    void tell_second(Kind &k)
    {
        std::fprintf(out_, "%s: %llu more %ss from %llu to %llu simulated s, the last %s\n", source_.c_str(),
                     static_cast<unsigned long long>(k.in_second), k.name.c_str(),
                     static_cast<unsigned long long>(k.second), static_cast<unsigned long long>(k.second + 1),
                     k.last.text().c_str());
        k.in_second = 0;
    }

    std::string source_;
    std::FILE *out_;
    std::vector<Kind> kinds_;
};

}  // namespace sim
