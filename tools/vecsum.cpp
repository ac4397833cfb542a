// vecsum: checks, or with --fix sets, the vector checksum of a raw flash
// image (the word at 0x14 that makes the eight vector words add up to zero,
// as the chip's boot loader requires before it starts the image).
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vector_checksum.h"

int main(int argc, char **argv)
{
    bool fix = argc == 3 && std::string(argv[1]) == "--fix";
    if (argc != 2 && !fix) {
        std::fprintf(stderr, "usage: vecsum [--fix] IMAGE.bin\n");
        return 2;
    }
    const char *path = argv[argc - 1];
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.eof() && !in) {
        std::fprintf(stderr, "vecsum: cannot read %s\n", path);
        return 1;
    }
    if (bytes.size() < image::kVectorBytes) {
        std::fprintf(stderr, "vecsum: %s is too short for a vector table (%zu bytes)\n", path, bytes.size());
        return 1;
    }
    std::uint32_t sum = image::vector_sum(bytes);
    if (sum == 0) {
        std::printf("%s: vector checksum 0x%08X is valid\n", path, image::word_at(bytes, image::kChecksumOffset));
        return 0;
    }
    if (!fix) {
        std::printf("%s: vector words sum to 0x%08X, not 0; the word at 0x14 should be 0x%08X\n", path, sum,
                    image::checksum_word(bytes));
        return 1;
    }
    std::uint32_t w = image::checksum_word(bytes);
    for (int i = 0; i < 4; ++i) bytes[image::kChecksumOffset + i] = static_cast<std::uint8_t>(w >> (8 * i));
    std::ofstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(image::kChecksumOffset);
    out.write(reinterpret_cast<const char *>(&bytes[image::kChecksumOffset]), 4);
    if (!out) {
        std::fprintf(stderr, "vecsum: cannot write %s\n", path);
        return 1;
    }
    std::printf("%s: vector checksum set to 0x%08X\n", path, w);
    return 0;
}
