// A small JSON writer for the live page's frames: one object per frame,
// built by appending, always on one line (the event stream is line-based).
#pragma once

#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>

namespace live {

class Json {
public:
    Json &begin_object() { return open('{'); }
    Json &end_object() { return close('}'); }
    Json &begin_array() { return open('['); }
    Json &end_array() { return close(']'); }
    // A member's name inside an object; the value follows.
    Json &key(std::string_view k)
    {
        comma();
        quoted(k);
        s_ += ':';
        after_key_ = true;
        return *this;
    }
    Json &value(std::string_view v)
    {
        comma();
        quoted(v);
        return *this;
    }
    Json &value(const char *v) { return value(std::string_view(v)); }
    Json &value(bool v)
    {
        comma();
        s_ += v ? "true" : "false";
        return *this;
    }
    Json &value(long long v)
    {
        comma();
        s_ += std::to_string(v);
        return *this;
    }
    Json &value(int v) { return value(static_cast<long long>(v)); }
    Json &value(long v) { return value(static_cast<long long>(v)); }
    Json &value(unsigned long long v) { return value(static_cast<long long>(v)); }
    Json &value(unsigned long v) { return value(static_cast<long long>(v)); }
    // `digits` after the point; a number JSON cannot carry becomes null.
    Json &value(double v, int digits = 3)
    {
        comma();
        if (!std::isfinite(v)) {
            s_ += "null";
            return *this;
        }
        char buf[40];
        std::snprintf(buf, sizeof buf, "%.*f", digits, v);
        s_ += buf;
        return *this;
    }
    Json &null()
    {
        comma();
        s_ += "null";
        return *this;
    }
    template <class T> Json &member(std::string_view k, const T &v) { return key(k).value(v); }
    Json &member(std::string_view k, double v, int digits) { return key(k).value(v, digits); }

    const std::string &str() const { return s_; }
    std::string take() { return std::move(s_); }

private:
    Json &open(char c)
    {
        comma();
        s_ += c;
        first_ = true;
        return *this;
    }
    Json &close(char c)
    {
        s_ += c;
        first_ = false;
        return *this;
    }
    void comma()
    {
        if (after_key_) {
            after_key_ = false;
            return;
        }
        if (!first_ && !s_.empty()) s_ += ',';
        first_ = false;
    }
    void quoted(std::string_view v)
    {
        s_ += '"';
        for (unsigned char c : v) {
            switch (c) {
            case '"': s_ += "\\\""; break;
            case '\\': s_ += "\\\\"; break;
            case '\n': s_ += "\\n"; break;
            case '\r': s_ += "\\r"; break;
            case '\t': s_ += "\\t"; break;
            default:
                if (c < 0x20 || c >= 0x7F) {
                    // Console bytes are not text of any one encoding: each
                    // byte outside ASCII stands for itself.
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    s_ += buf;
                } else {
                    s_ += static_cast<char>(c);
                }
            }
        }
        s_ += '"';
    }

    std::string s_;
    bool first_ = true, after_key_ = false;
};

}  // namespace live
