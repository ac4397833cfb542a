// Where the flash image spends the instructions it executes on the course
// (the ones time does not jump over), and which of them could run as whole
// blocks without looking at each instruction: a straight run of code up to
// its next branch, as the emulator's core translates it, that neither
// touched a peripheral register nor had a device event fall inside it.
//
// Every flash word is marked, so each executed instruction is seen once, in
// the order it runs; the jumps over idle poll passes still happen and are
// not counted. The run is the default course in the default world, as
// course_probe drives it; "executed" matches the emulator's own count of
// the instructions it executed (less the one it stopped at).
//
// Usage: code_profile [--image ELF] [--seconds S] [--top N]
// Prints "name value" lines, then a table of the busiest functions, on
// stdout; progress goes to stderr.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "course_progress.h"
#include "chip/vector_checksum.h"
#include "cycles.h"
#include "emulator.h"
#include "rig.h"

namespace {

struct FunctionCounts {
    std::uint64_t executed = 0;     // instructions
    std::uint64_t bus = 0;          // of them, ones that made a peripheral access
    std::uint64_t events = 0;       // device events that fell inside one of its instructions
    std::uint64_t in_clean = 0;     // instructions in block runs with neither
};

// Functions by entry address; an address belongs to the last one at or
// below it (its literal pool included).
class FunctionMap {
public:
    explicit FunctionMap(const emu::FlashImage &image)
    {
        for (const auto &f : image.functions) {
            if (f.address + 4 <= image.bytes.size()) starts_.emplace(f.address & ~1u, emu::plain_name(f.symbol));
        }
    }
    const std::string &name_of(std::uint32_t addr) const
    {
        static const std::string none = "(no symbol)";
        auto it = starts_.upper_bound(addr);
        return it == starts_.begin() ? none : std::prev(it)->second;
    }

private:
    std::map<std::uint32_t, std::string> starts_;
};

int usage()
{
    std::fprintf(stderr, "usage: code_profile [--image ELF] [--seconds S] [--top N]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string image_path = VNX_DEFAULT_IMAGE;
    std::optional<double> seconds;
    std::size_t top = 25;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--image" && v) image_path = argv[++i];
        else if (a == "--seconds" && v) seconds = std::atof(argv[++i]);
        else if (a == "--top" && v) top = static_cast<std::size_t>(std::atoi(argv[++i]));
        else return usage();
    }

    harness::RigConfig config;
    config.world = harness::World::Config{};
    config.arm = true;
    config.image = image_path;
    emu::FlashImage image;
    try {
        config.part = &harness::image_part(image_path);
        image = emu::load_image(image_path, emu::Emulator::kFlashSize);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "code_profile: %s\n", e.what());
        return 1;
    }
    const FunctionMap functions(image);
    const auto code_end = static_cast<std::uint32_t>(image.bytes.size() & ~3u);
    for (std::uint32_t a = 0; a + 4 <= code_end; a += 4) config.emulator.marks.push_back(a);

    std::unique_ptr<harness::Rig> rig_owner;
    sim::Chip *chip = nullptr;
    std::map<std::string, FunctionCounts> per_function;

    // The instruction seen last, and the block run it belongs to.
    std::optional<std::uint32_t> prev;
    bool prev_ends_block = true;
    std::uint64_t seen_accesses = 0, seen_skipped = 0, seen_events = 0;
    std::vector<std::uint32_t> run;  // addresses of the block run so far
    bool run_dirty = false;
    std::uint64_t executed = 0, clean = 0, runs = 0, clean_runs = 0, bus_insns = 0, events_in = 0;

    auto close_run = [&] {
        if (run.empty()) return;
        ++runs;
        if (!run_dirty) {
            ++clean_runs;
            clean += run.size();
            for (std::uint32_t a : run) ++per_function[functions.name_of(a)].in_clean;
        }
        run.clear();
        run_dirty = false;
    };
    config.emulator.on_mark = [&](std::uint32_t addr, std::uint32_t) {
        // What happened since the last mark belongs to the instruction seen
        // then: its own bus accesses (not the reads a jump counted at it)
        // and the events that ran while it was charged.
        const std::uint64_t accesses = chip->bus_accesses(), skipped = chip->skipped_reads();
        const std::uint64_t events = chip->clock.events_run();
        if (prev) {
            FunctionCounts &f = per_function[functions.name_of(*prev)];
            const std::uint64_t own = (accesses - seen_accesses) - (skipped - seen_skipped);
            if (own) {
                ++f.bus;
                ++bus_insns;
                run_dirty = true;
            }
            if (events != seen_events) {
                f.events += events - seen_events;
                events_in += events - seen_events;
                run_dirty = true;
            }
        }
        seen_accesses = accesses;
        seen_skipped = skipped;
        seen_events = events;
        if (!prev || prev_ends_block || addr != *prev + 4) close_run();
        const emu::CodeWord w = emu::CodeWord::of(image.bytes.size() >= addr + 4 ? image::word_at(image.bytes, addr) : 0);
        prev_ends_block = w.cost.branch || w.cost.may_write_pc || w.cost.may_change_cpsr;
        prev = addr;
        run.push_back(addr);
        ++executed;
        ++per_function[functions.name_of(addr)].executed;
    };

    rig_owner = std::make_unique<harness::Rig>(config);
    harness::Rig &rig = *rig_owner;
    chip = &rig.chip();
    harness::CourseProgress progress(rig.reader(), chip->clock, rig.course().last());
    std::string why;
    std::uint64_t emulator_executed = 0;
    const double limit = seconds.value_or(3600);
    auto stop = [&] {
        if (progress.done()) why = "course done";
        else if (sim::to_seconds(chip->clock.now()) >= limit) why = seconds ? "time is up" : "course not finished";
        return !why.empty();
    };
    const sim::StopRule stop_rule(stop, [&] { return static_cast<sim::Picos>(limit * 1e12); });
    try {
        harness::RunOutcome out = rig.run(stop_rule);
        if (out.halted || out.restarted) throw std::runtime_error("the firmware stopped in an exception");
        if (why.empty()) why = out.emulator_end;
        emulator_executed = out.instructions - out.instructions_skipped;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "code_profile: %s\n", e.what());
        return 1;
    }
    close_run();

    auto pct = [](std::uint64_t a, std::uint64_t b) { return b ? 100.0 * static_cast<double>(a) / static_cast<double>(b) : 0.0; };
    std::printf("emulator_executed %llu\n", static_cast<unsigned long long>(emulator_executed));
    std::printf("end %s\nsim_seconds %.3f\nexecuted %llu\nbus_instructions %llu\nevents_inside %llu\n", why.c_str(),
                sim::to_seconds(chip->clock.now()), static_cast<unsigned long long>(executed),
                static_cast<unsigned long long>(bus_insns), static_cast<unsigned long long>(events_in));
    std::printf("block_runs %llu\nclean_block_runs %llu\nin_clean_blocks %llu\nin_clean_blocks_pct %.1f\n",
                static_cast<unsigned long long>(runs), static_cast<unsigned long long>(clean_runs),
                static_cast<unsigned long long>(clean), pct(clean, executed));

    std::vector<std::pair<std::string, FunctionCounts>> rows(per_function.begin(), per_function.end());
    std::sort(rows.begin(), rows.end(), [](const auto &a, const auto &b) { return a.second.executed > b.second.executed; });
    std::printf("\n| function | executed | share | peripheral accesses | events inside | in clean blocks |\n"
                "|---|---|---|---|---|---|\n");
    for (std::size_t k = 0; k < rows.size() && k < top; ++k) {
        const auto &[name, c] = rows[k];
        std::printf("| `%s` | %llu | %.1f %% | %llu | %llu | %.1f %% |\n", name.c_str(),
                    static_cast<unsigned long long>(c.executed), pct(c.executed, executed),
                    static_cast<unsigned long long>(c.bus), static_cast<unsigned long long>(c.events),
                    pct(c.in_clean, c.executed));
    }
    return why == "course not finished" ? 1 : 0;
}
