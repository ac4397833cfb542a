/*
 * Walks the setting table, then the fault table, then the typed input, turning whatever the
 * scenario holds into option words. Table rows point at Scenario members, so a new row of an
 * existing kind needs no code here. The words come out unquoted, one argument each; shell_line
 * quotes them when they must become a single line of text.
 */
#include "scenario_line.h"

#include <filesystem>

namespace harness {

namespace {

std::string absolute(const std::string &name)
{
    // The error-code overload keeps a failed lookup from throwing; the name then goes out as
    // given. Normalizing works on the text alone: from /w, "a/../b" becomes "/w/b" without
    // following links.
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(name, ec);
    return ec ? name : p.lexically_normal().string();
}

// Numbers as the fault table writes them: the shortest text that reads back
// as the same double.
std::string number(double v) { return value_text(FaultParam{}, v); }

}  // namespace

std::vector<std::string> scenario_arguments(const Scenario &s)
{
    const Scenario d;
    std::vector<std::string> out;
    auto option = [&out](std::string_view key) { out.push_back("--" + std::string(key)); };
    auto with = [&](std::string_view key, std::string value) {
        option(key);
        out.push_back(std::move(value));
    };
    for (const SettingRow &r : setting_table()) {
        switch (r.kind) {
        case SettingKind::Flag:
            // "course" is the default GPS source, not a value.
            if (r.flag && s.*r.flag) option(r.key);
            break;
        case SettingKind::Number:
        case SettingKind::Whole:
            if (r.number && s.*r.number != d.*r.number) with(r.key, number(s.*r.number));
            // An optional setting is written whenever it holds a value, zero included, with no
            // comparison against the default.
            if (r.opt_number && s.*r.opt_number) with(r.key, number(*(s.*r.opt_number)));
            if (r.whole && s.*r.whole != d.*r.whole) with(r.key, std::to_string(s.*r.whole));
            if (r.opt_whole && s.*r.opt_whole) with(r.key, std::to_string(*(s.*r.opt_whole)));
            break;
        case SettingKind::Text:
            if (!(s.*r.text).empty()) with(r.key, s.*r.text);
            break;
        case SettingKind::File:
            if (!(s.*r.text).empty()) with(r.key, absolute(s.*r.text));
            break;
        case SettingKind::Target:
            if (s.arm()) with(r.key, "arm");
            break;
        }
    }
    // navsim takes each fault's settings row by row, so this order is the
    // one it reads back.
    for (const FaultRow &row : fault_table()) {
        // Faults that share a row keep their order in s.faults: B, A1, A2 with rows A, B comes out
        // as A1, A2, B.
        for (const FaultSetting &f : s.faults) {
            if (f.id != row.id) continue;
            if (row.form.empty()) {
                option(row.name);
            } else {
                with(row.name, form_text(f));
            }
        }
    }
    for (const Scenario::Typed &t : s.typed) with("type", t.text + "@" + number(t.at));
    return out;
}

std::string shell_word(std::string_view word)
{
    auto plain = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
    };
    // An empty word must be quoted as '', or the shell would drop it and shift the arguments after
    // it.
    bool bare = !word.empty();
    for (char c : word) bare = bare && plain(c);
    if (bare) return std::string(word);
    std::string out = "'";
    for (char c : word) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
            // added and a new one opened: it's becomes 'it'\''s'.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

std::string shell_line(const std::vector<std::string> &words)
{
    std::string out;
    // shell_word gives at least two quotes even for an empty word, so `out` is empty only before
    // the first word.
    for (const std::string &w : words) out += (out.empty() ? "" : " ") + shell_word(w);
    return out;
}

}  // namespace harness
