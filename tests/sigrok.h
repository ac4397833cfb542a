// An independent check of our timing: Debian's sigrok-cli decodes a VCD
// trace with its own UART decoder.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

inline bool sigrok_available() { return std::system("command -v sigrok-cli >/dev/null 2>&1") == 0; }

// The bytes sigrok's UART decoder finds on `channel`; `log` gets its output.
inline std::vector<std::uint8_t> sigrok_decode_uart(const std::string &vcd, const std::string &channel, int baud,
                                                    bool inverted, std::string *log = nullptr)
{
    std::string command = "sigrok-cli -I vcd -i '" + vcd + "' -P uart:rx=" + channel +
                          ":baudrate=" + std::to_string(baud) + (inverted ? ":invert_rx=yes" : "") +
                          " -A uart=rx-data 2>&1";
    std::string out;
    if (FILE *p = ::popen(command.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    std::vector<std::uint8_t> decoded;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        unsigned v = 0;
        if (std::sscanf(line.c_str(), "uart-1: %x", &v) == 1) decoded.push_back(static_cast<std::uint8_t>(v));
    }
    if (log) *log = out;
    return decoded;
}
