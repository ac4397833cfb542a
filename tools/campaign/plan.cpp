/*
 * Turns a TOML campaign file into a plan: a base scenario, a list of axes, and one run for each
 * combination of their values. The base and the limits are read first, because sweep values are
 * tried out on a copy of the base and the limits can switch on both targets. Sweeps, courses and
 * fault mixes then become axes of ready-parsed values. The axes are sorted, and the runs are
 * numbered by counting through them. Each run starts as a copy of the base and has one value per
 * axis applied to it. Bad input ends in a PlanError that names the file.
 */
#include "plan.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>

#include <toml++/toml.h>

#include "faults.h"
#include "scenario_file.h"
#include "scenario_line.h"
#include "scenario_table.h"

namespace campaign {

namespace {

namespace fs = std::filesystem;

// Past this a campaign is more likely a typing slip than a plan.
constexpr std::size_t kMaxRuns = 1000000;

// The ":LINE" suffix of an error message. Nodes built in code, such as the values a range expands
// to, have no source line (0) and give an empty suffix.
std::string line_of(const toml::node &n)
{
    return n.source().begin.line ? ":" + std::to_string(n.source().begin.line) : "";
}

// One value of an axis: what it sets in a run's scenario.
struct Value {
    std::string label;
    // Set for whole and floating numbers; strings, booleans, courses and mixes leave it empty.
    // Axis::numeric() later looks at the first value alone.
    std::optional<double> number;
    toml::table keys;                         // scenario keys, read by the scenario reader
    // Kept as parsed settings rather than as keys, because a mix adds to the base's faults; apply
    // appends them.
    std::vector<harness::FaultSetting> faults;  // a mix's, added to the base's
    harness::Given given;                     // what the faults count as given
    std::optional<CourseCache::Course> course;
    // Needed besides an empty course: it makes apply clear a course file that the base names,
    // whereas a value without it leaves the base's course alone.
    bool builtin_course = false;
};

// The working form of an axis, holding what each value does to a scenario. The plan's own Axis
// keeps just the labels and numbers, in the same order, so an index in Run::at fits both.
struct AxisValues {
    std::string name;
    std::vector<Value> values;
};

// Sweeps and mixes both label numbers through this, so a number is written the same way on either
// kind of axis.
std::string number_label(double v) { return harness::value_text(harness::FaultParam{}, v); }

// Serves one read: read() moves the plan out at its end. The settings are held by reference and
// must outlive the reader, which read_plan ensures by using it as a temporary.
class Reader {
public:
    Reader(const std::string &file, const PlanSettings &settings)
        : file_(fs::absolute(file).lexically_normal().string()), dir_(fs::path(file_).parent_path().string()),
          settings_(settings), both_targets_(settings.both_targets)
    {
    }
    Plan read();

private:
    // Gives messages of the form "FILE:12: sweep.seed: needs at least one value". A null node
    // drops the line and an empty key drops the key. Callers rely on it not returning: they use
    // the checked value right after the call.
    [[noreturn]] void refuse(const toml::node *at, const std::string &key, const std::string &why) const
    {
        throw PlanError(file_ + (at ? line_of(*at) : "") + ": " + (key.empty() ? "" : key + ": ") + why);
    }
    void read_base(toml::table &root);
    void read_sweep(toml::table &sweep);
    void read_setting_axis(const std::string &key, toml::node &node);
    void read_course_axis(toml::node &node);
    void read_mixes(toml::array &mixes);
    void read_limits(toml::table &root);
    void no_outputs(const harness::Given &given, const toml::node *at) const;
    Run make_run(std::size_t index, const std::vector<std::size_t> &at, std::size_t width) const;
    void apply(harness::Scenario &s, harness::Given &given, const Value &v) const;
    void notes();

    // dir_ is computed from file_ in the constructor, so file_ has to stay declared first. dir_ is
    // absolute because file_ is, and relative names in the campaign file are resolved against it.
    std::string file_, dir_;
    const PlanSettings &settings_;
    bool both_targets_;
    Plan plan_;
    harness::Scenario base_;
    // The keys the base sets. They are passed on with a run's own keys to settle, which gets them
    // beside the scenario's values.
    harness::Given base_given_;
    std::vector<AxisValues> axes_;
};

// Looks for settings whose file is an output among the given keys. Keys that name no setting are
// passed over here.
void Reader::no_outputs(const harness::Given &given, const toml::node *at) const
{
    for (const std::string &k : given) {
        const harness::SettingRow *r = harness::setting_named(k);
        if (r && r->file_is_output) {
            refuse(at, k, "each run's outputs are the campaign's: its summary, console and steering go to OUT/runs");
        }
    }
}

Plan Reader::read()
{
    toml::table root;
    try {
        root = toml::parse_file(file_);
    } catch (const toml::parse_error &e) {
        throw PlanError(file_ + (e.source().begin.line ? ":" + std::to_string(e.source().begin.line) : "") + ": " +
                        std::string(e.description()));
    }
    // The refusal below spells out the same keys by hand, so a new key has to be added in both
    // places. Unknown keys are refused, so a misspelt one cannot be silently ignored.
    static const std::vector<std::string> kKeys = {"name",       "scenario",    "scenario-file", "sweep",
                                                   "mix",        "both-targets", "memory-mb",    "keep-outputs",
                                                   "runs-per-task"};
    for (auto &&[key, value] : root) {
        const std::string k(key.str());
        if (std::find(kKeys.begin(), kKeys.end(), k) == kKeys.end()) {
            refuse(&value, k, "is no key of a campaign (they are name, scenario, scenario-file, sweep, [[mix]], "
                              "both-targets, memory-mb, keep-outputs and runs-per-task)");
        }
    }
    plan_.file = file_;
    plan_.name = fs::path(file_).stem().string();
    if (const toml::node *n = root.get("name")) {
        auto s = n->value_exact<std::string>();
        if (!s || s->empty()) refuse(n, "name", "needs a name in quotes");
        plan_.name = *s;
    }
    // These two come before the sweep: read_setting_axis probes its values on a copy of base_, and
    // read_limits may set both_targets_, which decides the target axis further down.
    read_base(root);
    read_limits(root);
    if (toml::node *s = root.get("sweep")) {
        if (!s->is_table()) refuse(s, "sweep", "is a table: [sweep] with a list of values under each key");
        read_sweep(*s->as_table());
    }
    if (toml::node *m = root.get("mix")) {
        if (!m->is_array_of_tables()) refuse(m, "mix", "is a list of tables: [[mix]] with its name and [[mix.fault]]s");
        read_mixes(*m->as_array());
    }
    // A course the base names is an axis of one value: it needs its firmware too.
    const bool course_axis = std::any_of(axes_.begin(), axes_.end(), [](auto &a) { return a.name == "course"; });
    // Skipped when the sweep has a course axis, since each of its values either brings its own
    // course or clears the base's. As an axis value the base's course takes the same path through
    // make_run, which picks the cached navsim and image.
    if (!base_.course_file.empty() && !course_axis) {
        Value v;
        v.label = base_.course_file;
        try {
            v.course = settings_.cache->course(base_.course_file, base_.course_file);
        } catch (const CacheError &e) {
            throw PlanError(file_ + ": course-file: " + e.what());
        }
        axes_.push_back({"course", {}});
        axes_.back().values.push_back(std::move(v));
    }
    // Replaces a target axis from the sweep, whatever it listed, so that there is one target axis
    // and it holds both names.
    if (both_targets_) {
        std::erase_if(axes_, [](auto &a) { return a.name == "target"; });
        AxisValues t{"target", {}};
        for (const char *name : {"host", "arm"}) {
            Value v;
            v.label = name;
            v.keys.insert("target", name);
            t.values.push_back(std::move(v));
        }
        axes_.push_back(std::move(t));
    }
    // The order of the runs: target, course and mix outermost, the settings
    // by name, the seed innermost.
    auto rank = [](const AxisValues &a) {
        return a.name == "target" ? 0 : a.name == "course" ? 1 : a.name == "mix" ? 2 : a.name == "seed" ? 4 : 3;
    };
    // Run ids follow from this order, so changing the ranks or the name comparison renumbers the
    // runs of existing campaigns. It is also the order in which make_run applies the values.
    std::stable_sort(axes_.begin(), axes_.end(), [&](auto &a, auto &b) {
        return rank(a) != rank(b) ? rank(a) < rank(b) : a.name < b.name;
    });
    // The readers refuse empty lists, so an axis has at least one value and the total is at least
    // 1; a campaign without axes is a single run of the base. Testing after each factor stops the
    // product early instead of letting it grow through the remaining axes.
    std::size_t total = 1;
    for (const AxisValues &a : axes_) {
        total *= a.values.size();
        if (total > kMaxRuns) throw PlanError(file_ + ": more than " + std::to_string(kMaxRuns) + " runs");
        Axis axis{a.name, {}, {}};
        for (const Value &v : a.values) {
            axis.labels.push_back(v.label);
            axis.numbers.push_back(v.number);
        }
        plan_.axes.push_back(std::move(axis));
    }
    // Ids are padded to one width so that they sort as text in run order: 50 runs give r0001 to
    // r0050, 12000 runs give r00001 to r12000.
    const std::size_t width = std::max<std::size_t>(4, std::to_string(total).size());
    std::vector<std::size_t> at(axes_.size(), 0);
    for (std::size_t i = 0; i < total; ++i) {
        // Splits the run's index into one digit per axis, the last axis turning fastest. With axes
        // of 2 and 3 values, index 4 gives 4 % 3 = 1 on the last and 4 / 3 = 1 on the first, so at
        // = {1, 1}.
        std::size_t rest = i;
        for (std::size_t k = axes_.size(); k-- > 0;) {
            at[k] = rest % axes_[k].values.size();
            rest /= axes_[k].values.size();
        }
        plan_.runs.push_back(make_run(i, at, width));
    }
    // Host and image runs of the same scenario, when both are swept.
    auto target = std::find_if(plan_.axes.begin(), plan_.axes.end(), [](auto &a) { return a.name == "target"; });
    if (target != plan_.axes.end()) {
        const auto &labels = target->labels;
        auto host = std::find(labels.begin(), labels.end(), "host"), arm = std::find(labels.begin(), labels.end(), "arm");
        if (host != labels.end() && arm != labels.end()) {
            const std::size_t t = static_cast<std::size_t>(target - plan_.axes.begin());
            const std::size_t hi = static_cast<std::size_t>(host - labels.begin());
            const std::size_t ai = static_cast<std::size_t>(arm - labels.begin());
            // The distance in the run list between neighbouring values of the target axis: the
            // product of the sizes of the axes inside it.
            std::size_t stride = 1;
            for (std::size_t k = t + 1; k < plan_.axes.size(); ++k) stride *= plan_.axes[k].labels.size();
            for (std::size_t i = 0; i < total; ++i) {
                const std::size_t ti = plan_.runs[i].at[t];
                if (ti != hi && ti != ai) continue;
                const std::size_t other = ti == hi ? ai : hi;
                // Moves along the target axis alone, so the other digits stay the same. With host
                // and arm, 2 courses and 3 seeds the stride is 6: index 8 is arm, and its pair is
                // 8 - 6 + 0 = 2, so r0009 and r0003 name each other. The subtraction cannot go
                // below zero, as i contains ti * stride.
                plan_.runs[i].pair = plan_.runs[i - ti * stride + other * stride].id;
            }
        }
    }
    notes();
    // plan_ is a member, so without the move the whole run list would be copied.
    return std::move(plan_);
}

void Reader::read_base(toml::table &root)
{
    // A campaign judges every run by the same rules, faults or not.
    base_.verify = true;
    try {
        // The scenario file is read before the [scenario] table into the same base_, so keys in
        // the table are laid over those of the file. The given keys of both are collected for
        // settle.
        if (toml::node *n = root.get("scenario-file")) {
            auto s = n->value_exact<std::string>();
            if (!s || s->empty()) refuse(n, "scenario-file", "needs a file name in quotes");
            const fs::path p = fs::path(*s).is_absolute() ? fs::path(*s) : fs::path(dir_) / *s;
            std::error_code ec;
            if (!fs::is_regular_file(p, ec)) refuse(n, "scenario-file", p.string() + " is no file");
            harness::read_scenario_file(p.string(), base_, base_given_);
            no_outputs(base_given_, n);
        }
        if (toml::node *n = root.get("scenario")) {
            if (!n->is_table()) refuse(n, "scenario", "is a table: [scenario] with a scenario file's keys under it");
            harness::Given given;
            harness::read_scenario_table(*n->as_table(), file_, dir_, base_, given);
            no_outputs(given, n);
            base_given_.insert(base_given_.end(), given.begin(), given.end());
        }
    } catch (const harness::ScenarioError &e) {
        throw PlanError(e.what());
    }
}

void Reader::read_limits(toml::table &root)
{
    // An absent key yields nullopt, which leaves the default of RunLimits in place. The bounds are
    // compared as signed numbers, so -1 counts as below the minimum instead of turning into a huge
    // unsigned value.
    auto whole = [&](const char *key, std::uint64_t lo, std::uint64_t hi) -> std::optional<std::uint64_t> {
        const toml::node *n = root.get(key);
        if (!n) return std::nullopt;
        auto v = n->value_exact<std::int64_t>();
        if (!v || *v < static_cast<std::int64_t>(lo) || *v > static_cast<std::int64_t>(hi)) {
            refuse(n, key, "needs a whole number from " + std::to_string(lo) + " to " + std::to_string(hi));
        }
        return static_cast<std::uint64_t>(*v);
    };
    auto flag = [&](const char *key) -> std::optional<bool> {
        const toml::node *n = root.get(key);
        if (!n) return std::nullopt;
        auto v = n->value_exact<bool>();
        if (!v) refuse(n, key, "needs true or false");
        return v;
    };
    if (auto v = whole("memory-mb", 64, 1 << 20)) plan_.limits.memory_mb = *v;
    // The lower bound is 1, so the default 0, which means worked out from the count, is chosen by
    // leaving the key out.
    if (auto v = whole("runs-per-task", 1, 1000000)) plan_.limits.runs_per_task = *v;
    if (auto v = flag("keep-outputs")) plan_.limits.keep_outputs = *v;
    // The file may ask for both targets; the command line's switch does too.
    if (auto v = flag("both-targets"); v && *v) both_targets_ = true;
}

void Reader::read_sweep(toml::table &sweep)
{
    for (auto &&[key, node] : sweep) {
        const std::string k(key.str());
        if (k == "course-file") {
            read_course_axis(node);
            continue;
        }
        const harness::SettingRow *row = harness::setting_named(k);
        // "course" is also the axis name that course-file produces, which read() looks up and
        // ranks; a setting swept under that name would be taken for the list of course files.
        if (!row || row->key == "course") {
            refuse(&node, "sweep." + k, "is no setting of a scenario (they are navsim's options without their dashes)");
        }
        if (row->file_is_output) refuse(&node, "sweep." + k, "each run's outputs are the campaign's");
        read_setting_axis(k, node);
    }
}

void Reader::read_setting_axis(const std::string &key, toml::node &node)
{
    AxisValues axis{key, {}};
    const std::string where = "sweep." + key;
    // Called once per value, from a list or a range, with the node in its concrete type; the
    // branches on that type set the label and, for numbers, the number. The node itself goes into
    // the keys, so the scenario reader sees the type the file used.
    auto add = [&](auto &&value_node) {
        Value v;
        using N = std::decay_t<decltype(value_node)>;
        if constexpr (std::is_same_v<N, toml::value<std::int64_t>>) {
            v.number = static_cast<double>(value_node.get());
            v.label = number_label(*v.number);
        } else if constexpr (std::is_same_v<N, toml::value<double>>) {
            v.number = value_node.get();
            v.label = number_label(*v.number);
        } else if constexpr (std::is_same_v<N, toml::value<std::string>>) {
            v.label = value_node.get();
        } else if constexpr (std::is_same_v<N, toml::value<bool>>) {
            v.label = value_node.get() ? "true" : "false";
        } else {
            refuse(&value_node, where, "takes values, not lists or tables");
        }
        v.keys.insert(key, std::move(value_node));
        // Read once here, so that a value that cannot be is refused with its line.
        harness::Scenario probe = base_;
        harness::Given g;
        try {
            harness::read_scenario_table(v.keys, file_, dir_, probe, g);
        } catch (const harness::ScenarioError &e) {
            throw PlanError(e.what());
        }
        // Values are compared by label, so two that print alike count as the same. The message
        // points at the whole list because the value's node has been moved into v.keys by now.
        for (const Value &w : axis.values) {
            if (w.label == v.label) refuse(&node, where, "gives " + v.label + " twice");
        }
        axis.values.push_back(std::move(v));
    };
    if (toml::array *list = node.as_array()) {
        if (list->empty()) refuse(&node, where, "needs at least one value");
        for (toml::node &e : *list) e.visit(add);
    } else if (toml::table *range = node.as_table()) {
        // { from = A, to = B, step = C }: A, A + C, ... up to B.
        auto num = [&](const char *k, std::optional<double> fallback) -> double {
            const toml::node *n = range->get(k);
            if (!n) {
                if (!fallback) refuse(range, where, std::string("a range needs ") + k);
                return *fallback;
            }
            // value_exact does not convert between types, so a whole number and a floating one
            // each need their own attempt.
            auto i = n->value_exact<std::int64_t>();
            auto d = n->value_exact<double>();
            if (!i && !d) refuse(n, where + "." + k, "needs a number");
            return i ? static_cast<double>(*i) : *d;
        };
        for (auto &&[rk, rv] : *range) {
            const std::string s(rk.str());
            if (s != "from" && s != "to" && s != "step") refuse(&rv, where + "." + s, "a range has from, to and step");
        }
        const double from = num("from", std::nullopt), to = num("to", std::nullopt), step = num("step", 1.0);
        if (!(step > 0) || to < from) refuse(range, where, "a range needs from <= to and a step above 0");
        // With a whole start and step the values are made as integers, so { from = 1, to = 3 }
        // gives the same as the list [1, 2, 3].
        const bool whole = from == std::floor(from) && step == std::floor(step);
        // The small addition makes up for rounding: from 0 to 0.3 by 0.1 the division gives just
        // under 3, which floor alone would cut to 2 and so lose the last value. With it the count
        // is 4: 0, 0.1, 0.2 and 0.3. An end that is not on a step is left out.
        const double count = std::floor((to - from) / step + 1e-9) + 1;
        // Tested while still a double, before the cast to an integer and before the loop builds
        // the values.
        if (count > static_cast<double>(kMaxRuns)) refuse(range, where, "gives more than a million values");
        for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i) {
            // Multiplied out from the start for each value, so rounding errors do not add up along
            // the range.
            const double v = from + static_cast<double>(i) * step;
            if (whole) {
                toml::value<std::int64_t> n(static_cast<std::int64_t>(v));
                add(n);
            } else {
                toml::value<double> n(v);
                add(n);
            }
        }
    } else {
        refuse(&node, where, "needs a list of values, or a range { from = A, to = B, step = C }");
    }
    axes_.push_back(std::move(axis));
}

void Reader::read_course_axis(toml::node &node)
{
    const toml::array *list = node.as_array();
    if (!list || list->empty()) refuse(&node, "sweep.course-file", "needs a list of course files (\"\": the built-in course)");
    AxisValues axis{"course", {}};
    for (const toml::node &e : *list) {
        auto name = e.value_exact<std::string>();
        if (!name) refuse(&e, "sweep.course-file", "needs file names in quotes (\"\": the built-in course)");
        Value v;
        if (name->empty()) {
            v.label = "built-in";
            v.builtin_course = true;
        } else {
            v.label = *name;
            const fs::path p = fs::path(*name).is_absolute() ? fs::path(*name) : fs::path(dir_) / *name;
            try {
                // The cache gets the resolved path and the name as written; the label keeps the
                // written name too, so tables and messages show what the file says.
                v.course = settings_.cache->course(p, *name);
            } catch (const CacheError &err) {
                refuse(&e, "sweep.course-file", err.what());
            }
        }
        for (const Value &w : axis.values) {
            if (w.label == v.label) refuse(&e, "sweep.course-file", "gives " + v.label + " twice");
        }
        axis.values.push_back(std::move(v));
    }
    axes_.push_back(std::move(axis));
}

// Puts the mixes on a single axis. A mix with lists among its fault keys contributes one value per
// combination, so two mixes, one plain and one with a rate of two values, make an axis of three.
void Reader::read_mixes(toml::array &mixes)
{
    AxisValues axis{"mix", {}};
    std::vector<std::string> names;
    for (toml::node &m : mixes) {
        toml::table &t = *m.as_table();
        const toml::node *nn = t.get("name");
        auto name = nn ? nn->value_exact<std::string>() : std::nullopt;
        if (!name || name->empty()) refuse(&m, "mix", "needs its name = \"...\"");
        if (std::find(names.begin(), names.end(), *name) != names.end()) refuse(nn, "mix", "\"" + *name + "\" is given twice");
        names.push_back(*name);
        for (auto &&[k, v] : t) {
            const std::string s(k.str());
            if (s != "name" && s != "fault") refuse(&v, "mix." + s, "is no key of a mix; it has name and [[mix.fault]]");
        }
        std::vector<toml::table *> faults;
        if (toml::node *f = t.get("fault")) {
            if (!f->is_array_of_tables()) refuse(f, "mix.fault", "is a list of tables: [[mix.fault]] as a scenario's [[fault]]");
            for (toml::node &x : *f->as_array()) faults.push_back(x.as_table());
        }
        // The keys given as lists, each an inner axis of the mix.
        struct Swept {
            std::size_t fault;
            std::string key;
            const toml::array *values;
        };
        std::vector<Swept> swept;
        for (std::size_t i = 0; i < faults.size(); ++i) {
            for (auto &&[k, v] : *faults[i]) {
                if (const toml::array *a = v.as_array()) {
                    if (a->empty()) refuse(&v, "mix.fault." + std::string(k.str()), "needs at least one value");
                    swept.push_back({i, std::string(k.str()), a});
                }
            }
        }
        // Stays 1 when no key is a list, so a plain mix, even one without faults, still gives one
        // value.
        std::size_t combos = 1;
        for (const Swept &s : swept) combos *= s.values->size();
        const std::string where = file_ + line_of(m) + ": mix \"" + *name + "\"";
        for (std::size_t c = 0; c < combos; ++c) {
            std::vector<std::size_t> pick(swept.size());
            std::size_t rest = c;
            // The same digit split as for the runs, last list fastest. With lists of 2 and 3
            // values, combination 4 picks index 1 from both.
            for (std::size_t k = swept.size(); k-- > 0;) {
                pick[k] = rest % swept[k].values->size();
                rest /= swept[k].values->size();
            }
            toml::array list;
            Value v;
            v.label = *name;
            for (std::size_t i = 0; i < faults.size(); ++i) {
                toml::table one;
                for (auto &&[k, val] : *faults[i]) {
                    const std::string key(k.str());
                    auto s = std::find_if(swept.begin(), swept.end(), [&](auto &w) { return w.fault == i && w.key == key; });
                    if (s == swept.end()) {
                        // Copies the key instead of moving it, because the fault's table is read
                        // again for the next combination.
                        val.visit([&](auto &&x) { one.insert(key, x); });
                        continue;
                    }
                    const toml::node &chosen = *s->values->get(pick[static_cast<std::size_t>(s - swept.begin())]);
                    chosen.visit([&](auto &&x) {
                        using N = std::decay_t<decltype(x)>;
                        if constexpr (std::is_same_v<N, toml::array> || std::is_same_v<N, toml::table>) {
                            refuse(&x, "mix.fault." + key, "takes values, not lists or tables");
                        } else {
                            one.insert(key, x);
                        }
                    });
                    std::string shown;
                    if (auto d = chosen.value<double>(); d && !chosen.is_string()) {
                        shown = number_label(*d);
                    } else if (auto str = chosen.value_exact<std::string>()) {
                        shown = *str;
                    }
                    const std::string fault_name = faults[i]->get("name") ? faults[i]->get("name")->value_or(std::string()) : "";
                    // With several faults in a mix the same key can occur in more than one, so the
                    // label puts the fault's name before it, as in "gps-bit-errors.rate=". With a
                    // single fault the key is enough.
                    const bool qualify = faults.size() > 1;
                    v.label += " " + (qualify ? fault_name + "." : "") + key + "=" + shown;
                }
                list.push_back(std::move(one));
            }
            toml::table st;
            if (!list.empty()) st.insert("fault", std::move(list));
            // Starts from a blank scenario, not from base_, so that the faults taken from it are
            // the mix's own. The reader is given the mix's line and name in place of the file
            // name, for its messages.
            harness::Scenario probe;
            try {
                harness::read_scenario_table(st, where, dir_, probe, v.given);
            } catch (const harness::ScenarioError &e) {
                throw PlanError(e.what());
            }
            v.faults = probe.faults;
            axis.values.push_back(std::move(v));
        }
    }
    axes_.push_back(std::move(axis));
}

// Keys are read over what is already in the scenario, so they replace earlier values, while faults
// are appended to those present.
void Reader::apply(harness::Scenario &s, harness::Given &given, const Value &v) const
{
    if (!v.keys.empty()) harness::read_scenario_table(v.keys, file_, dir_, s, given);
    s.faults.insert(s.faults.end(), v.faults.begin(), v.faults.end());
    given.insert(given.end(), v.given.begin(), v.given.end());
    if (v.builtin_course) s.course_file.clear();
}

Run Reader::make_run(std::size_t index, const std::vector<std::size_t> &at, std::size_t width) const
{
    Run r;
    std::string n = std::to_string(index + 1);
    r.id = "r" + std::string(width - n.size(), '0') + n;
    r.at = at;
    r.scenario = base_;
    harness::Given given = base_given_;
    std::string labels;
    for (std::size_t k = 0; k < axes_.size(); ++k) {
        const Value &v = axes_[k].values[at[k]];
        try {
            apply(r.scenario, given, v);
        } catch (const harness::ScenarioError &e) {
            throw PlanError(e.what());
        }
        if (v.course) r.course = v.course;
        labels += (labels.empty() ? "" : ", ") + axes_[k].name + " " + v.label;
    }
    const std::string what = file_ + ": run " + r.id + " (" + labels + "): ";
    harness::Scenario &s = r.scenario;
    std::string navsim = settings_.navsim;
    if (r.course) {
        // Tested before the image is filled in further down, so a non-empty one here comes from
        // the campaign file's own settings.
        if (!s.image.empty()) throw PlanError(what + "image: a course's runs take the image the campaign builds for it");
        s.course_file = r.course->copy.string();
        navsim = r.course->navsim.string();
    }
    if (auto problem = harness::settle(s, given, [](std::string_view key) { return std::string(key); })) {
        throw PlanError(what + *problem);
    }
    if (r.course && s.arm()) s.image = r.course->image.string();
    // The step adds its own outputs and --quiet.
    s.quiet = false;
    std::vector<std::string> words = {navsim};
    const auto args = harness::scenario_arguments(s);
    words.insert(words.end(), args.begin(), args.end());
    r.line = harness::shell_line(words);
    // Tests the finished command line, which covers the paths and each setting's value at once.
    if (r.line.find_first_of("\t\n\r") != std::string::npos) {
        throw PlanError(what + "a value holds a tab or a line break, which a jobs table cannot carry");
    }
    return r;
}

// One run that draws from the seed is enough to drop the note. A sweep of seeds 1 to 3 with both
// noises at 0 and no random fault gets it, as its seeds would only repeat the same run.
void Reader::notes()
{
    auto seed = std::find_if(plan_.axes.begin(), plan_.axes.end(), [](auto &a) { return a.name == "seed"; });
    if (seed == plan_.axes.end() || seed->labels.size() < 2) return;
    // What draws from the seed: the noise, and the faults that are random.
    const bool drawn = std::any_of(plan_.runs.begin(), plan_.runs.end(), [](const Run &r) {
        const harness::Scenario &s = r.scenario;
        if (s.gps_noise > 0 || s.compass_noise > 0) return true;
        return std::any_of(s.faults.begin(), s.faults.end(), [](const harness::FaultSetting &f) {
            // Has to be kept in step with the faults that use the seed: one missing here would
            // lead to a note that its seeds change nothing. Bit errors count only with a first
            // value above 0.
            return f.id == harness::FaultId::GpsGarbage || f.id == harness::FaultId::EncoderNoise ||
                   (f.id == harness::FaultId::GpsBitErrors && f.values[0] > 0);
        });
    });
    if (!drawn) {
        plan_.notes.push_back("no run has noise or a fault drawn from the seed: its " +
                              std::to_string(seed->labels.size()) + " seeds give the same run each");
    }
}

}  // namespace

// Courses come in the order of their first run. Runs on the built-in course are skipped, and the
// flags gather over the runs, so a course used on both targets ends with both set.
std::vector<Plan::CourseUse> Plan::courses() const
{
    std::vector<CourseUse> out;
    for (const Run &r : runs) {
        if (!r.course) continue;
        auto it = std::find_if(out.begin(), out.end(), [&](auto &u) { return u.course == *r.course; });
        if (it == out.end()) it = out.insert(out.end(), {*r.course});
        (r.scenario.arm() ? it->arm : it->host) = true;
    }
    return out;
}

Plan read_plan(const std::string &file, const PlanSettings &settings)
{
    std::error_code ec;
    // Checked up front for a plain message; the error_code overload reports a failed lookup as
    // false instead of throwing a filesystem error.
    if (!fs::is_regular_file(file, ec)) throw PlanError(file + ": no such campaign file");
    return Reader(file, settings).read();
}

}  // namespace campaign
