// The firmware of each course a campaign runs. The firmware's course is
// compiled in, so a course needs a navsim (the host build) and a flash image
// of its own. They are built once, keyed by the course file's contents, in
// one build tree per target that the cache's courses share
// (CMakeLists.txt: VNX_CAMPAIGN_COURSES), so that a course costs its dozen
// firmware files and not a whole build:
//
//     CACHE/tree/host, CACHE/tree/arm   the shared build trees
//     CACHE/KEY/course.gpx              the file as it was when keyed
//     CACHE/KEY/host/navsim             navsim over that course's firmware
//     CACHE/KEY/arm/firmware.elf        its flash image
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace campaign {

struct CacheError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class CourseCache {
public:
    // `dir`: the cache; `source`: the checkout the firmware is built from.
    CourseCache(std::filesystem::path dir, std::filesystem::path source, int build_jobs);

    struct Course {
        std::string key;                 // of the file's contents
        std::string shown;               // the file as the campaign names it
        std::filesystem::path source;    // the file itself
        std::filesystem::path copy;      // CACHE/KEY/course.EXT: what the runs name
        std::filesystem::path navsim;    // CACHE/KEY/host/navsim
        std::filesystem::path image;     // CACHE/KEY/arm/firmware.elf
        bool operator==(const Course &o) const { return key == o.key; }
    };

    // The course of `file` and where its firmware goes; builds nothing.
    // CacheError when it cannot be read.
    Course course(const std::filesystem::path &file, const std::string &shown) const;

    struct Need {
        Course course;
        bool arm = false;  // its image too, not only its navsim
    };
    // Builds what `needs` lack, saying so on standard error; the trees'
    // logs stay beside them. CacheError when a build fails.
    void build(const std::vector<Need> &needs) const;

    const std::filesystem::path &dir() const { return dir_; }

private:
    void build_tree(const std::string &preset, const std::vector<std::string> &targets,
                    const std::vector<std::filesystem::path> &outputs) const;
    std::vector<std::string> entries() const;

    std::filesystem::path dir_, source_;
    int jobs_;
};

// FNV-1a, 64 bits, as 16 hex digits: a key for contents, not a safeguard.
std::string content_key(std::string_view bytes);

}  // namespace campaign
