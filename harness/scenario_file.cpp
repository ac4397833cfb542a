/*
 * Reads a scenario from TOML into a Scenario, and writes one out again as TOML or JSON. Both
 * directions walk the setting table, so plain settings need no code of their own here, while
 * faults and typed input do. Reader checks each value by itself, stores it as it goes and adds its
 * key to given, which settle() needs later for the checks across settings. A wrong value throws a
 * ScenarioError that names the source, line and key, and by then the scenario may already hold
 * part of the file.
 */
#include "scenario_file.h"

#include <algorithm>
#include <filesystem>
#include <sstream>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "scenario_table.h"

namespace harness {

namespace {

namespace fs = std::filesystem;

// "FILE:LINE: key: why"
[[noreturn]] void refuse(const std::string &path, const toml::source_region &at, std::string_view key,
                         const std::string &why)
{
    std::string where = path;
    if (at.begin.line) where += ":" + std::to_string(at.begin.line);
    throw ScenarioError(where + ": " + (key.empty() ? "" : std::string(key) + ": ") + why);
}

std::string type_name(const toml::node &n)
{
    switch (n.type()) {
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "a whole number";
    case toml::node_type::floating_point: return "a number";
    case toml::node_type::boolean: return "true or false";
    case toml::node_type::array: return "a list";
    case toml::node_type::table: return "a table";
    default: return "a date or time";
    }
}

// A number node as the double it holds; integers too.
std::optional<double> number_of(const toml::node &n)
{
    // value_exact() converts nothing, so integers are tried on their own; without this, speed = 2
    // would be refused while 2.0 passed. A number in quotes gives nullopt.
    if (auto i = n.value_exact<std::int64_t>()) return static_cast<double>(*i);
    if (auto d = n.value_exact<double>()) return *d;
    return std::nullopt;
}

// Seventeen significant digits bring a finite double back unchanged when read again, which matters
// because setting_number() and param_value() take text. At the stream's default of six, 1234567
// would become 1.23457e+06.
std::string number_text(double v)
{
    std::ostringstream o;
    o.precision(17);
    o << v;
    return o.str();
}

// Serves one source only: the two cleared flags are never reset, so a second read() would add its
// faults to the first one's instead of replacing them. The scenario and the given list are held by
// reference and must outlive it.
class Reader {
public:
    Reader(const std::string &path, const fs::path &dir, Scenario &s, Given &given)
        : path_(path), dir_(dir), s_(s), given_(given)
    {
    }
    void read(const toml::table &root);

private:
    void setting(const SettingRow &row, const toml::key &key, const toml::node &value);
    void fault(const toml::table &t);
    void typed(const toml::table &t);
    double need_number(const toml::node &n, std::string_view key, const std::string &range,
                       const std::function<std::optional<double>(double)> &check);
    std::string file_name(const std::string &name) const
    {
        // Names in a file are relative to that file, not to the working directory: with dir_
        // "runs", "../logs/a.txt" becomes "logs/a.txt". With no directory the name stays as
        // written.
        if (name.empty() || fs::path(name).is_absolute() || dir_.empty()) return name;
        return (dir_ / name).lexically_normal().string();
    }

    std::string path_;
    fs::path dir_;
    Scenario &s_;
    Given &given_;
    bool faults_cleared_ = false, typed_cleared_ = false;
};

double Reader::need_number(const toml::node &n, std::string_view key, const std::string &range,
                           const std::function<std::optional<double>(double)> &check)
{
    auto v = number_of(n);
    if (!v) refuse(path_, n.source(), key, "needs " + range + ", not " + type_name(n));
    auto ok = check(*v);
    if (!ok) refuse(path_, n.source(), key, "needs " + range + ", not " + number_text(*v));
    return *ok;
}

void Reader::read(const toml::table &root)
{
    // The table gives its keys in sorted order, not in the order of the file, so nothing here may
    // depend on which setting comes first.
    for (auto &&[key, value] : root) {
        const std::string k(key.str());
        if (k == "fault" || k == "type") {
            const toml::array *list = value.as_array();
            if (!list || !list->is_array_of_tables()) {
                refuse(path_, value.source(), k, "is a list of tables: [[" + k + "]] with its keys under it");
            }
            for (const toml::node &t : *list) k == "fault" ? fault(*t.as_table()) : typed(*t.as_table());
            continue;
        }
        const SettingRow *row = setting_named(k);
        // course is in the setting table but has no field, so setting() would follow a null member
        // pointer; leaving nmea out is how a file asks for the course.
        if (!row || row->key == "course") {
            refuse(path_, key.source(), k,
                   "is no key of a scenario (they are navsim's options without their dashes, and [[fault]] and "
                   "[[type]] tables)");
        }
        setting(*row, key, value);
    }
}

void Reader::setting(const SettingRow &row, const toml::key &key, const toml::node &value)
{
    const std::string_view k = row.key;
    switch (row.kind) {
    case SettingKind::Flag: {
        auto b = value.value_exact<bool>();
        if (!b) refuse(path_, value.source(), k, "needs true or false, not " + type_name(value));
        s_.*row.flag = *b;
        break;
    }
    case SettingKind::Number:
    case SettingKind::Whole: {
        const double v = need_number(value, k, range_text(row), [&](double d) {
            return setting_number(row, number_text(d));
        });
        if (row.number) s_.*row.number = v;
        if (row.opt_number) s_.*row.opt_number = v;
        // The row's limits make the cast exact: the value is whole, not negative and at most 2^53.
        if (row.whole) s_.*row.whole = static_cast<std::uint64_t>(v);
        if (row.opt_whole) s_.*row.opt_whole = static_cast<std::uint64_t>(v);
        break;
    }
    case SettingKind::Text: {
        auto t = value.value_exact<std::string>();
        if (!t) refuse(path_, value.source(), k, "needs a name in quotes, not " + type_name(value));
        s_.*row.text = *t;
        break;
    }
    case SettingKind::File: {
        auto t = value.value_exact<std::string>();
        if (!t) refuse(path_, value.source(), k, "needs a file name in quotes, not " + type_name(value));
        if (t->empty()) refuse(path_, value.source(), k, "needs a file name");
        s_.*row.text = file_name(*t);
        break;
    }
    case SettingKind::Target: {
        auto t = value.value_exact<std::string>();
        if (!t || (*t != "host" && *t != "arm")) {
            refuse(path_, value.source(), k, "is \"host\" or \"arm\", not " + (t ? "\"" + *t + "\"" : type_name(value)));
        }
        s_.target = *t == "arm" ? Target::Arm : Target::Host;
        break;
    }
    }
    (void)key;
    // Recorded even when the value equals the default: heading = 0 in a course scenario has to
    // reach settle() as given, to be refused there.
    given_.emplace_back(k);
}

void Reader::fault(const toml::table &t)
{
    const toml::node *name = t.get("name");
    auto n = name ? name->value_exact<std::string>() : std::nullopt;
    if (!n) refuse(path_, t.source(), "fault", "needs its name = \"...\", one of the fault table's");
    const FaultRow *row = fault_named(*n);
    if (!row) {
        std::string known;
        for (const FaultRow &r : fault_table()) known += (known.empty() ? "" : ", ") + std::string(r.name);
        refuse(path_, name->source(), "fault", "\"" + *n + "\" is none of " + known);
    }
    // A file's faults replace those before it (a file read over another).
    if (!faults_cleared_) {
        // Cleared at the first fault only, so a second [[fault]] in the file adds to the first. A
        // file with no faults leaves the earlier ones in place.
        s_.faults.clear();
        faults_cleared_ = true;
    }
    FaultSetting f{row->id, {}, 0, std::nullopt};
    // One slot per parameter, by position in the row, so the order of the keys does not matter and
    // a slot left empty can be told from a 0.
    std::vector<std::optional<double>> values(row->params.size());
    bool from = false, length = false;
    for (auto &&[key, value] : t) {
        const std::string k(key.str());
        if (k == "name") continue;
        const std::string qualified = std::string(row->name) + "." + k;
        // A whole-run fault comes in here too, so that the check after the loop can say why from
        // and for do not fit, rather than the key being called unknown.
        if ((k == "from" || k == "for") && row->timing != FaultTiming::Instant) {
            const bool is_for = k == "for";
            f.from = is_for ? f.from : 0;
            const double v = need_number(value, qualified,
                                         is_for ? "a length above 0, up to 10000000 s" : "a time from 0 to 10000000 s",
                                         [&](double d) -> std::optional<double> {
                                             if (is_for ? d <= 0 : d < 0) return std::nullopt;
                                             if (d > kMaxFaultTime) return std::nullopt;
                                             return d;
                                         });
            if (is_for) {
                f.seconds = v;
                length = true;
            } else {
                f.from = v;
                from = true;
            }
            continue;
        }
        if (k == "at" && row->timing == FaultTiming::Instant) {
            f.from = need_number(value, qualified, "a time from 0 to 10000000 s", [](double d) -> std::optional<double> {
                if (d < 0 || d > kMaxFaultTime) return std::nullopt;
                return d;
            });
            from = true;
            continue;
        }
        // What is left has to be a parameter of this fault. A time key that does not fit the
        // timing, such as at on a window fault, is looked up here as well, and the refusal lists
        // the keys that do fit.
        auto p = std::find_if(row->params.begin(), row->params.end(), [&](const FaultParam &q) { return q.name == k; });
        if (p == row->params.end()) {
            std::string keys = "name";
            for (const FaultParam &q : row->params) keys += ", " + std::string(q.name);
            if (row->timing == FaultTiming::Instant) keys += ", at";
            if (row->timing == FaultTiming::Window) keys += ", from, for";
            refuse(path_, key.source(), qualified, "is no key of this fault; it has " + keys);
        }
        const std::size_t i = static_cast<std::size_t>(p - row->params.begin());
        std::string why;
        if (!p->words.empty()) {
            auto w = value.value_exact<std::string>();
            auto v = w ? param_value(*p, *w, why) : std::nullopt;
            if (!v) refuse(path_, value.source(), qualified, "is one of " + std::string(p->unit));
            values[i] = v;
        } else {
            auto d = number_of(value);
            auto v = d ? param_value(*p, number_text(*d), why) : std::nullopt;
            if (!v) refuse(path_, value.source(), qualified, d ? "needs " + why : "needs a number, not " + type_name(value));
            values[i] = v;
        }
    }
    // Empty slots take the row's fallback; a parameter without one had to be given. The values end
    // up in the order of row->params, one for each, which the writers below rely on when they
    // index by i.
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!values[i]) values[i] = row->params[i].fallback;
        if (!values[i]) refuse(path_, t.source(), row->name, "needs its " + std::string(row->params[i].name));
        f.values.push_back(*values[i]);
    }
    // Tested after the loop, since both keys must have had their chance to turn up. from = 10
    // alone sets only one of the flags and is refused.
    if (row->timing == FaultTiming::Window && (!from || !length)) {
        refuse(path_, t.source(), row->name, "needs from (s) and for (s): it holds for a while");
    }
    if (row->timing == FaultTiming::Instant && !from) refuse(path_, t.source(), row->name, "needs at (s)");
    if (row->timing == FaultTiming::WholeRun && (from || length)) {
        refuse(path_, t.source(), row->name, "holds for the whole run: it takes no from or for");
    }
    // Stored only once all the checks have passed, so no half-read fault gets in.
    s_.faults.push_back(f);
    given_.emplace_back(row->name);
}

void Reader::typed(const toml::table &t)
{
    if (!typed_cleared_) {
        s_.typed.clear();
        typed_cleared_ = true;
    }
    Scenario::Typed typed{};
    // Flags rather than values tell what was given: an empty text or a time of 0 is allowed,
    // leaving either key out is not.
    bool text = false, at = false;
    for (auto &&[key, value] : t) {
        const std::string k(key.str());
        if (k == "text") {
            auto v = value.value_exact<std::string>();
            if (!v) refuse(path_, value.source(), "type.text", "needs a string, not " + type_name(value));
            typed.text = *v;
            text = true;
        } else if (k == "at") {
            typed.at = need_number(value, "type.at", "a time from 0 to 10000000 s", [](double d) -> std::optional<double> {
                if (d < 0 || d > kMaxFaultTime) return std::nullopt;
                return d;
            });
            at = true;
        } else {
            refuse(path_, key.source(), "type." + k, "is no key of console input; it has text and at");
        }
    }
    if (!text || !at) refuse(path_, t.source(), "type", "needs text and at");
    s_.typed.push_back(typed);
    given_.emplace_back("type");
}

std::string absolute(const std::string &name)
{
    if (name.empty()) return name;
    std::error_code ec;
    fs::path p = fs::absolute(name, ec);
    return ec ? name : p.lexically_normal().string();
}

}  // namespace

void read_scenario_file(const std::string &path, Scenario &into, Given &given)
{
    toml::table root;
    // Syntax errors leave as ScenarioError too, with a place but no key, so callers have one type
    // to catch for both. Nothing has been stored in the scenario at that point.
    try {
        root = toml::parse_file(path);
    } catch (const toml::parse_error &e) {
        refuse(path, e.source(), "", std::string(e.description()));
    }
    // For "runs/a.toml" the directory is "runs"; for a plain "a.toml" it is empty, and file names
    // stay relative to the working directory.
    Reader(path, fs::path(path).parent_path(), into, given).read(root);
}

// Takes a table that is already parsed: where stands in for the file name in messages, and
// relative file names are joined to dir.
void read_scenario_table(const toml::table &t, const std::string &where, const std::string &dir, Scenario &into,
                         Given &given)
{
    Reader(where, dir, into, given).read(t);
}

std::string scenario_toml(const Scenario &s)
{
    // A fresh scenario to compare with, so that plain values are written only where they differ
    // from their defaults: a speed of 1.5 is left out, 2 is written. Optional ones are written
    // whenever they are set.
    const Scenario d;
    toml::table t;
    for (const SettingRow &r : setting_table()) {
        const std::string k(r.key);
        switch (r.kind) {
        case SettingKind::Flag:
            if (r.flag && s.*r.flag != d.*r.flag) t.insert(k, s.*r.flag);
            break;
        case SettingKind::Number:
        case SettingKind::Whole:
            if (r.number && s.*r.number != d.*r.number) t.insert(k, s.*r.number);
            if (r.opt_number && s.*r.opt_number) t.insert(k, *(s.*r.opt_number));
            if (r.whole && s.*r.whole != d.*r.whole) t.insert(k, static_cast<std::int64_t>(s.*r.whole));
            if (r.opt_whole && s.*r.opt_whole) t.insert(k, static_cast<std::int64_t>(*(s.*r.opt_whole)));
            break;
        case SettingKind::Text:
            if (!(s.*r.text).empty()) t.insert(k, s.*r.text);
            break;
        case SettingKind::File:
            // Made absolute because the reader would join a relative name to the directory of the
            // new file, wherever that is saved.
            if (!(s.*r.text).empty()) t.insert(k, absolute(s.*r.text));
            break;
        case SettingKind::Target:
            if (s.arm()) t.insert(k, "arm");
            break;
        }
    }
    toml::array faults;
    for (const FaultSetting &f : s.faults) {
        const FaultRow &row = f.row();
        toml::table ft;
        ft.insert("name", std::string(row.name));
        // Each parameter is written, those at their fallback too, so the file keeps its meaning if
        // a fallback changes. Words go out as text, since the reader takes nothing else for them.
        for (std::size_t i = 0; i < row.params.size(); ++i) {
            const FaultParam &p = row.params[i];
            if (!p.words.empty()) {
                ft.insert(std::string(p.name), value_text(p, f.values[i]));
            } else {
                ft.insert(std::string(p.name), f.values[i]);
            }
        }
        if (row.timing == FaultTiming::Instant) ft.insert("at", f.from);
        if (row.timing == FaultTiming::Window) {
            ft.insert("from", f.from);
            ft.insert("for", f.seconds.value_or(0));
        }
        faults.push_back(std::move(ft));
    }
    if (!faults.empty()) t.insert("fault", std::move(faults));
    toml::array typed;
    for (const auto &x : s.typed) typed.push_back(toml::table{{"text", x.text}, {"at", x.at}});
    if (!typed.empty()) t.insert("type", std::move(typed));
    std::ostringstream o;
    o << "# navsim scenario: navsim --scenario FILE runs it\n";
    o << toml::toml_formatter(t) << "\n";
    return o.str();
}

// Unlike the TOML form, this lists settings at their defaults as well, and gives file names as the
// scenario holds them.
nlohmann::json scenario_json(const Scenario &s)
{
    nlohmann::json j;
    for (const SettingRow &r : setting_table()) {
        const std::string k(r.key);
        if (r.flag) j[k] = s.*r.flag;
        if (r.number) j[k] = s.*r.number;
        // An unset limit appears as null, so whoever reads the JSON still finds the key and can
        // tell that no limit was set.
        if (r.opt_number) j[k] = s.*r.opt_number ? nlohmann::json(*(s.*r.opt_number)) : nlohmann::json(nullptr);
        if (r.whole) j[k] = s.*r.whole;
        if (r.opt_whole) j[k] = s.*r.opt_whole ? nlohmann::json(*(s.*r.opt_whole)) : nlohmann::json(nullptr);
        if (r.text) j[k] = s.*r.text;
        if (r.kind == SettingKind::Target) j[k] = s.arm() ? "arm" : "host";
    }
    j.erase("course");
    auto faults = nlohmann::json::array();
    for (const FaultSetting &f : s.faults) {
        const FaultRow &row = f.row();
        nlohmann::json fj{{"name", row.name}};
        for (std::size_t i = 0; i < row.params.size(); ++i) {
            const FaultParam &p = row.params[i];
            fj[std::string(p.name)] = p.words.empty() ? nlohmann::json(f.values[i]) : nlohmann::json(value_text(p, f.values[i]));
        }
        if (row.timing == FaultTiming::Instant) fj["at"] = f.from;
        if (row.timing == FaultTiming::Window) {
            fj["from"] = f.from;
            fj["for"] = f.seconds.value_or(0);
        }
        faults.push_back(fj);
    }
    // Both lists are written even when empty, where the TOML form leaves them out.
    j["fault"] = faults;
    auto typed = nlohmann::json::array();
    for (const auto &x : s.typed) typed.push_back({{"text", x.text}, {"at", x.at}});
    j["type"] = typed;
    return j;
}

}  // namespace harness
