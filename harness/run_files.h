// The files of a run, looked at before it starts and handled so that a
// failure is told with the file's name and leaves nothing half-written.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace harness {

// A file cannot be used as asked; what() is the message, file named.
struct FileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct RunFile {
    std::string option;  // "--console"
    std::string path;
};

// Before anything is opened for writing: every input is there and can be
// read, every output can be written where it is to go, no output is a
// directory, and no output is the same file as an input or another output.
// Throws FileError.
void check_files(const std::vector<RunFile> &inputs, const std::vector<RunFile> &outputs);

// Writes `text` to `path` whole, or not at all: a regular file through a
// temporary beside it and a rename; a device or pipe directly. Throws
// FileError, the file named.
void write_whole(const std::string &path, const std::string &text);

// An input read as it is needed, never whole: a log as long as it likes,
// a pipe, a slow device. A read waits for the input or for `wake` (a
// descriptor that turns readable when the run must end, a signal say),
// whichever comes first.
class InputFile {
public:
    // Opens; FileError when it cannot. Opening a pipe waits for a writer.
    explicit InputFile(const std::string &path);
    ~InputFile();
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;

    void wake_on(int fd) { wake_ = fd; }
    // Up to n bytes; 0 at the end, or once woken. FileError on a read error.
    std::size_t read(char *buf, std::size_t n);
    bool woken() const { return woken_; }

private:
    std::string path_;
    int fd_ = -1, wake_ = -1;
    bool woken_ = false;
};

}  // namespace harness
