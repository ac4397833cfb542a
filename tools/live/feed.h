// What the live page is told, kept for every tab that looks: the frames a
// run sends (its greeting, what grows, what it prints, its latest state
// and its end), as a server-sent event stream, in bounded memory. A tab that connects, or one
// that fell too far behind, gets the whole picture first, then what comes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace live {

// The kinds of frame, as the event stream names them.
namespace frame {
inline constexpr const char *kHello = "hello";  // once a run: what stays (waypoints, target, options)
inline constexpr const char *kAdd = "add";      // what grows: track points, steering bursts; kept to the next track
inline constexpr const char *kTrack = "track";  // the whole track, thinned, and the latest bursts: in place of the adds before
inline constexpr const char *kLog = "log";      // console text; the latest kept
inline constexpr const char *kState = "state";  // the latest values; only the last one kept
inline constexpr const char *kEnd = "end";      // the run ended: why, its summary and check
}  // namespace frame

class Feed {
public:
    // Console text kept for a tab that connects late.
    static constexpr std::size_t kLogKept = 256 * 1024;
    // Frames kept for tabs that are behind, and at most this many bytes of
    // them; further behind, they start over.
    static constexpr std::size_t kRecentKept = 2048;
    static constexpr std::size_t kRecentBytes = 2 * 1024 * 1024;

    struct Cursor {
        std::uint64_t run = 0, seq = 0;
    };

    // A new run begins: the last one's picture goes.
    void begin_run();
    // A frame of the run: its kind (frame::) and its JSON, on one line.
    void push(const std::string &kind, std::string data);
    // No more frames: waiting readers return.
    void close();
    bool closed() const;

    // Called on every change (a frame, a new run, the close), on the thread
    // that made it and under the feed's lock: it may only hand the news on,
    // never read the feed. Once on_change() returns, the one before it is
    // no longer called; an empty one stops the calls.
    void on_change(std::function<void()> watcher);

    // The event-stream text past the cursor, waiting up to `wait` for some;
    // empty when none came (or the feed is closed).
    std::string next(Cursor &c, std::chrono::milliseconds wait);

    using Text = std::shared_ptr<const std::string>;
    // As next(), without waiting; null or empty when nothing came. Tabs at
    // the same place share one text: a crowd of tabs costs one picture,
    // not one each.
    Text take(Cursor &c);

private:
    struct Frame {
        std::uint64_t seq;
        std::string kind, data;
    };
    // Under the lock: wakes the readers and tells the watcher.
    void changed();
    static void append(std::string &out, const std::string &kind, const std::string &data);
    // Under the lock.
    Text past(Cursor &c);
    std::string snapshot() const;
    std::string since(const Cursor &c) const;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::function<void()> watcher_;
    bool closed_ = false;
    std::uint64_t run_ = 0, seq_ = 0;
    std::optional<std::string> hello_, state_, end_, track_;
    std::vector<std::string> adds_;
    std::deque<std::string> logs_;
    std::size_t log_bytes_ = 0;
    std::deque<Frame> recent_;
    // The last text handed out of each kind, for the next tab at the same place.
    struct Given {
        std::uint64_t run = 0, from = 0, to = 0;
        Text text;
    };
    Given whole_, part_;
    std::size_t recent_bytes_ = 0;
};

}  // namespace live
