#include "report.h"

#include <cstdlib>

#include "contract.h"

namespace harness {

namespace {

const std::string_view kGreetingLine = kGreeting.substr(0, kGreeting.size() - 1);
const std::string kClosing(24, '*');

// The integer at the start of s, as the report prints it.
std::optional<long> number(std::string_view s)
{
    std::string text(s);
    char *end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str()) return std::nullopt;
    return v;
}

template <class T>
bool set_number(std::optional<T> &field, std::string_view value)
{
    auto v = number(value);
    if (v) field = static_cast<T>(*v);
    return v.has_value();
}

bool starts(std::string_view line, std::string_view label) { return line.substr(0, label.size()) == label; }

}  // namespace

bool Report::empty() const
{
    return !x && !y && !lat && !lon && !time && !fix && !satellites && !encoder_counts && !total_counts &&
           !point_index && !desired_heading && !present_heading && !distance && !crosstrack_error && !turn_direction;
}

void ReportReader::feed(char c, sim::Picos t)
{
    if (c != '\n') {
        if (line_.size() == 2 * kLineKept) {
            line_.erase(0, kLineKept);
            line_cut_ = true;
        }
        line_.push_back(c);
        return;
    }
    line_done(t);
    line_.clear();
    line_cut_ = false;
}

void ReportReader::finish(sim::Picos t)
{
    if (!current_.empty()) deliver(t, false);
}

void ReportReader::deliver(sim::Picos t, bool complete)
{
    current_.complete = complete;
    current_.end = t;
    if (complete) ++reports_;
    const Report r = std::move(current_);
    current_ = {};
    for (const auto &f : report_listeners_) f(r);
}

void ReportReader::line_done(sim::Picos t)
{
    // An exception handler's message may share the line with the greeting.
    if (std::size_t g = line_.find(kGreetingLine); g != std::string::npos) {
        if (!current_.empty()) deliver(t, false);
        ++power_ups_;
        const PowerUp p{t, line_.substr(0, g)};
        for (const auto &f : power_up_listeners_) f(p);
        return;
    }
    if (line_cut_) {
        ++malformed_;
        return;
    }
    if (line_ == kClosing) {
        deliver(t, true);
        return;
    }
    if (starts(line_, "//")) {
        // The text between the marks is the receiver's, whatever it holds.
        std::size_t n = line_.find("' N, "), w = line_.rfind("' W");
        if (n != std::string::npos && w != std::string::npos && w >= n + 5) {
            current_.lat = line_.substr(2, n - 2);
            current_.lon = line_.substr(n + 5, w - n - 5);
            current_.position_at = t;
        } else {
            ++malformed_;
        }
        return;
    }
    if (!read_field(line_)) ++malformed_;
}

bool ReportReader::read_field(std::string_view line)
{
    static constexpr std::string_view kX = "xpt[] = ", kY = " ypt[] = ";
    if (starts(line, kX)) {
        std::size_t y = line.find(kY);
        bool ok = set_number(current_.x, line.substr(kX.size()));
        return y != std::string_view::npos && set_number(current_.y, line.substr(y + kY.size())) && ok;
    }
    struct Text {
        std::string_view label;
        std::optional<std::string> Report::*field;
    };
    for (const Text &f : {Text{"time: ", &Report::time}, Text{"position fix: ", &Report::fix},
                          Text{"satelites used: ", &Report::satellites}}) {
        if (starts(line, f.label)) {
            current_.*f.field = std::string(line.substr(f.label.size()));
            return true;
        }
    }
    if (starts(line, "encoder counts: ")) return set_number(current_.encoder_counts, line.substr(16));
    if (starts(line, "total counts: ")) return set_number(current_.total_counts, line.substr(14));
    struct Int {
        std::string_view label;
        std::optional<int> Report::*field;
    };
    for (const Int &f : {Int{"point count: ", &Report::point_index}, Int{"desired heading: ", &Report::desired_heading},
                         Int{"present heading: ", &Report::present_heading},
                         Int{"distance in fractional minutes: ", &Report::distance},
                         Int{"crosstrack error: ", &Report::crosstrack_error}}) {
        if (starts(line, f.label)) return set_number(current_.*f.field, line.substr(f.label.size()));
    }
    for (std::string_view label : {"turn direction: left or ", "turn direction: right or "}) {
        if (starts(line, label)) return set_number(current_.turn_direction, line.substr(label.size()));
    }
    return line.empty();  // the blank line before the encoder counts
}

}  // namespace harness
