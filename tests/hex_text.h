// Intel HEX text made up in tests, record by record, and the bytes of files.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

// One record with its checksum right, in upper-case digits.
inline std::string hex_record(std::uint8_t type, std::uint16_t address, const Bytes &data)
{
    Bytes b = {static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(address >> 8),
               static_cast<std::uint8_t>(address), type};
    b.insert(b.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (auto c : b) sum += c;
    b.push_back(static_cast<std::uint8_t>(-sum));
    std::string s = ":";
    char d[3];
    for (auto c : b) {
        std::snprintf(d, sizeof d, "%02X", c);
        s += d;
    }
    return s + "\n";
}

// Bytes from address 0 in data records of record_size bytes, then the end.
inline std::string to_hex(const Bytes &flash, std::size_t record_size)
{
    std::string s;
    for (std::size_t a = 0; a < flash.size(); a += record_size) {
        const auto end = std::min(flash.size(), a + record_size);
        s += hex_record(0x00, static_cast<std::uint16_t>(a), Bytes(flash.begin() + a, flash.begin() + end));
    }
    return s + hex_record(0x01, 0, {});
}

inline Bytes read_bytes(const std::filesystem::path &p)
{
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::filesystem::path &p, const Bytes &b)
{
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline void write_text(const std::filesystem::path &p, const std::string &s) { std::ofstream(p, std::ios::binary) << s; }
