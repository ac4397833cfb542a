/*
 * Builds a host binary and, where asked, a flash image for each course file, and keeps them in
 * folders named by a hash of the file's contents. course() only works out the key and the paths;
 * build() then takes the lock, copies the course files in, and runs CMake through build_tree for
 * the host tree and, if some need asks for it, the arm tree. The copies must come first: entries()
 * reads the list of courses from the folders, and that list decides whether a tree is configured
 * again. A failed CMake step throws CacheError naming its log.
 */
#include "cache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "child.h"
#include "manifest.h"

namespace campaign {

namespace fs = std::filesystem;

namespace {

// One campaign at a time builds in the cache; the others wait their turn.
class CacheLock {
public:
    explicit CacheLock(const fs::path &dir)
    {
        // The lock file lives in the cache folder, so the folder must exist before open can create
        // the file.
        fs::create_directories(dir);
        // O_CLOEXEC keeps the descriptor out of the cmake children. The lock belongs to the open
        // file, so a child that outlived this process with a copy of it would keep the cache
        // locked.
        fd_ = ::open((dir / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) throw CacheError("cannot open " + (dir / "lock").string());
        // The first try does not block, so that the wait can be announced before the second call
        // blocks.
        if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            std::fprintf(stderr, "campaign: waiting for another campaign building in %s\n", dir.c_str());
            ::flock(fd_, LOCK_EX);
        }
    }
    // Closing the descriptor drops the lock, also when build() leaves by an exception. The file
    // stays for the next campaign to lock.
    ~CacheLock() { ::close(fd_); }
    // A copy would close the same descriptor a second time and drop the lock early.
    CacheLock(const CacheLock &) = delete;
    CacheLock &operator=(const CacheLock &) = delete;

private:
    int fd_ = -1;
};

// The value a configured tree holds for a cache variable.
std::string cached_value(const fs::path &tree, const std::string &name)
{
    std::istringstream in(slurp(tree / "CMakeCache.txt"));
    std::string line;
    while (std::getline(in, line)) {
        // Cache lines read NAME:TYPE=VALUE. The colon keeps a longer name with the same beginning
        // from matching, and the value starts after the first '=', so the '=' inside each KEY=PATH
        // entry is kept.
        if (line.rfind(name + ":", 0) != 0) continue;
        auto eq = line.find('=');
        return eq == std::string::npos ? "" : line.substr(eq + 1);
    }
    return "\n";  // never a value: the tree is not configured
}

// A missing file gives nullopt instead of an exception, so build() can compare a file's state
// before and after even when it was not there.
std::optional<fs::file_time_type> stamp(const fs::path &p)
{
    std::error_code ec;
    auto t = fs::last_write_time(p, ec);
    if (ec) return std::nullopt;
    return t;
}

std::string tail(const fs::path &log, std::size_t lines)
{
    std::string text = slurp(log);
    std::size_t at = text.size();
    for (std::size_t n = 0; n <= lines && at > 0; ++n) at = text.rfind('\n', at - 1);
    return at == std::string::npos || at == 0 ? text : text.substr(at + 1);
}

// Tells course folders from the others in the cache, such as "tree", by the shape content_key
// gives: 16 hex digits.
bool is_key(const std::string &s)
{
    return s.size() == 16 && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

}  // namespace

std::string content_key(std::string_view bytes)
{
    std::uint64_t h = 14695981039346656037ull;
    // The bytes are taken as unsigned: a signed char above 127 would extend its sign into the
    // upper bits and change the key.
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char b[17];
    // Padding with zeros keeps every key at 16 digits, the length is_key asks for; the buffer has
    // one more for the terminator.
    std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(h));
    return b;
}

// The cache path is made absolute because the cmake children run in the source folder, where a
// relative path would lead elsewhere.
CourseCache::CourseCache(fs::path dir, fs::path source, int build_jobs)
    : dir_(fs::absolute(dir).lexically_normal()), source_(std::move(source)), jobs_(build_jobs)
{
}

CourseCache::Course CourseCache::course(const fs::path &file, const std::string &shown) const
{
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) throw CacheError(shown + ": no such course file");
    // Opened only to find out whether the file can be read; slurp does the reading.
    std::ifstream in(file, std::ios::binary);
    if (!in) throw CacheError(shown + ": cannot be read");
    const std::string bytes = slurp(file);
    Course c;
    // The key follows the contents alone: a renamed file keeps its entry, an edited one gets a new
    // entry.
    c.key = content_key(bytes);
    c.shown = shown;
    c.source = fs::absolute(file).lexically_normal();
    const fs::path entry = dir_ / c.key;
    c.copy = entry / ("course" + file.extension().string());
    c.navsim = entry / "host" / "navsim";
    c.image = entry / "arm" / "firmware.elf";
    return c;
}

// Every course the cache holds: the trees define a target for each, so
// that building one course keeps the others' builds.
std::vector<std::string> CourseCache::entries() const
{
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto &d : fs::directory_iterator(dir_, ec)) {
        if (!d.is_directory() || !is_key(d.path().filename().string())) continue;
        for (const auto &f : fs::directory_iterator(d.path(), ec)) {
            // An interrupted copy, course.gpx.part, has the stem "course.gpx" and so is not
            // listed.
            if (f.path().stem() == "course" && f.is_regular_file()) {
                out.push_back(d.path().filename().string() + "=" + f.path().string());
            }
        }
    }
    // Folders are listed in no set order. Sorting gives the same courses the same string, so
    // build_tree does not configure again for nothing.
    std::sort(out.begin(), out.end());
    return out;
}

void CourseCache::build_tree(const std::string &preset, const std::vector<std::string> &targets,
                             const std::vector<fs::path> &outputs) const
{
    const fs::path tree = dir_ / "tree" / preset;
    const fs::path log = dir_ / "tree" / (preset + ".log");
    fs::create_directories(tree);
    std::string courses;
    // Joined with semicolons, the separator of a CMake list.
    for (const std::string &e : entries()) courses += (courses.empty() ? "" : ";") + e;
    auto step = [&](std::vector<std::string> argv, const char *what) {
        ChildEnd e = run_child({.argv = std::move(argv), .cwd = source_.string(), .out = log.string(), .err = log.string()});
        if (!e.started || e.code != 0) {
            throw CacheError(std::string(what) + " of the " + preset + " tree failed (log: " + log.string() + "):\n" +
                             tail(log, 20));
        }
    };
    // Configures only when the set of courses differs from the one the tree was configured with;
    // otherwise the build step alone decides what is out of date.
    if (cached_value(tree, "VNX_CAMPAIGN_COURSES") != courses) {
        std::vector<std::string> argv = {"cmake", "--preset", preset, "-B", tree.string(),
                                         "-DVNX_CAMPAIGN_CACHE=" + dir_.string(), "-DVNX_CAMPAIGN_COURSES=" + courses};
        if (preset == "host") {
            // Only navsim is wanted; its default image is of no course.
            argv.push_back("-DBUILD_TESTING=OFF");
            argv.push_back("-DVNX_IMAGE_DIR=" + (dir_ / "tree" / "arm").string());
        }
        step(argv, "configuring");
    }
    std::vector<std::string> argv = {"cmake", "--build", tree.string(), "-j", std::to_string(jobs_), "--target"};
    argv.insert(argv.end(), targets.begin(), targets.end());
    // The log holds the last build; a failure shows its end.
    step(argv, "building");
    // A build can succeed without writing the expected path, so each output is checked here rather
    // than found missing when a run starts.
    for (const fs::path &o : outputs) {
        if (!fs::exists(o)) throw CacheError("the " + preset + " tree built without making " + o.string());
    }
}

void CourseCache::build(const std::vector<Need> &needs) const
{
    if (needs.empty()) return;
    // Held until build() returns, so it covers the copies as well as both trees.
    CacheLock lock(dir_);
    std::vector<std::string> host_targets, arm_targets;
    std::vector<fs::path> host_out, arm_out;
    std::map<fs::path, std::optional<fs::file_time_type>> before;
    std::string names;
    for (const Need &n : needs) {
        const Course &c = n.course;
        fs::create_directories(c.copy.parent_path());
        // The copy is what the key says; a file changed since is another key.
        if (!fs::exists(c.copy)) {
            // The copy is made under another name in the same folder and renamed once its contents
            // match the key, so the final name does not appear on a half-written file.
            const fs::path part = c.copy.string() + ".part";
            fs::copy_file(c.source, part, fs::copy_options::overwrite_existing);
            if (content_key(slurp(part)) != c.key) throw CacheError(c.shown + " changed while it was copied");
            fs::rename(part, c.copy);
        }
        host_targets.push_back("navsim_c" + c.key);
        host_out.push_back(c.navsim);
        // Stamps are taken before the build, to tell afterwards which files it changed.
        before[c.navsim] = stamp(c.navsim);
        if (n.arm) {
            arm_targets.push_back("firmware_c" + c.key);
            arm_out.push_back(c.image);
            before[c.image] = stamp(c.image);
        }
        names += (names.empty() ? "" : ", ") + c.shown + " (" + c.key + ")";
    }
    std::fprintf(stderr, "campaign: the firmware of %zu course(s) in %s: %s; host navsim%s\n", needs.size(),
                 dir_.c_str(), names.c_str(), arm_targets.empty() ? "" : " and flash image");
    const auto start = std::chrono::steady_clock::now();
    build_tree("host", host_targets, host_out);
    if (!arm_targets.empty()) build_tree("arm", arm_targets, arm_out);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::size_t built = 0;
    // A file that was absent has nullopt before and a time after, so it counts as built; an
    // untouched file has equal stamps and does not.
    for (const auto &[path, was] : before) built += stamp(path) != was;
    if (built == 0) {
        std::fprintf(stderr, "campaign: the courses' firmware is up to date (checked in %.1f s)\n", took);
    } else {
        std::fprintf(stderr, "campaign: built %zu of %zu firmware file(s) in %.1f s (logs in %s)\n", built, before.size(),
                     took, (dir_ / "tree").c_str());
    }
}

}  // namespace campaign
