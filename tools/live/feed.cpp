/*
 * Keeps two views of the current run under one mutex: the picture a new tab needs, and a bounded
 * queue of recent, numbered frames. push() files each frame in both and wakes the readers. A
 * reader brings a Cursor, and past() gives it nothing, the frames after its place, or the whole
 * picture, then moves the cursor to the newest frame.
 */
#include "feed.h"

#include <cstring>

namespace live {

void Feed::begin_run()
{
    std::lock_guard lock(mutex_);
    // seq_ is not reset, so the new run number is what sends every older cursor to the whole
    // picture.
    ++run_;
    hello_.reset();
    state_.reset();
    end_.reset();
    track_.reset();
    adds_.clear();
    logs_.clear();
    log_bytes_ = 0;
    recent_.clear();
    recent_bytes_ = 0;
    changed();
}

void Feed::push(const std::string &kind, std::string data)
{
    std::lock_guard lock(mutex_);
    if (kind == frame::kHello) {
        hello_ = data;
    } else if (kind == frame::kState) {
        state_ = data;
    } else if (kind == frame::kEnd) {
        end_ = data;
    } else if (kind == frame::kAdd) {
        adds_.push_back(data);
    } else if (kind == frame::kTrack) {
        track_ = data;
        adds_.clear();
    } else if (kind == frame::kLog) {
        log_bytes_ += data.size();
        logs_.push_back(data);
        // The newest text stays even when it alone exceeds the limit.
        while (log_bytes_ > kLogKept && logs_.size() > 1) {
            log_bytes_ -= logs_.front().size();
            logs_.pop_front();
        }
    } else {
        return;
    }
    // The size is counted before the move below empties data.
    recent_bytes_ += data.size();
    recent_.push_back({++seq_, kind, std::move(data)});
    while (recent_.size() > kRecentKept || (recent_bytes_ > kRecentBytes && recent_.size() > 1)) {
        recent_bytes_ -= recent_.front().data.size();
        recent_.pop_front();
    }
    changed();
}

void Feed::close()
{
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed();
}

void Feed::on_change(std::function<void()> watcher)
{
    // Waits for a watcher call in progress, since changed() runs under this lock.
    std::lock_guard lock(mutex_);
    watcher_ = std::move(watcher);
}

void Feed::changed()
{
    changed_.notify_all();
    if (watcher_) watcher_();
}

bool Feed::closed() const
{
    std::lock_guard lock(mutex_);
    return closed_;
}

void Feed::append(std::string &out, const std::string &kind, const std::string &data)
{
    out += "event: ";
    out += kind;
    out += "\ndata: ";
    out += data;
    out += "\n\n";
}

std::string Feed::snapshot() const
{
    std::string out;
    if (!hello_) return out;
    append(out, frame::kHello, *hello_);
    if (track_) append(out, frame::kTrack, *track_);
    for (const auto &a : adds_) append(out, frame::kAdd, a);
    for (const auto &l : logs_) append(out, frame::kLog, l);
    if (state_) append(out, frame::kState, *state_);
    if (end_) append(out, frame::kEnd, *end_);
    return out;
}

std::string Feed::since(const Cursor &c) const
{
    std::string out;
    const Frame *last_state = nullptr;
    for (const Frame &f : recent_) {
        if (f.seq <= c.seq) continue;
        // Only the newest state matters to a tab.
        if (f.kind == frame::kState) {
            last_state = &f;
            continue;
        }
        append(out, f.kind, f.data);
    }
    // The state goes last, whatever its number: state 5, log 6, state 7 become log 6, state 7.
    if (last_state) append(out, last_state->kind, last_state->data);
    return out;
}

Feed::Text Feed::past(Cursor &c)
{
    if (closed_ || (c.run == run_ && c.seq == seq_)) return nullptr;
    // With the cursor at 10, a queue starting at 11 continues it; one starting at 12 has lost
    // frame 11.
    const bool missed = !recent_.empty() && recent_.front().seq > c.seq + 1;
    if (c.run != run_ || missed) {
        if (!whole_.text || whole_.run != run_ || whole_.to != seq_) {
            whole_ = {run_, 0, seq_, std::make_shared<const std::string>(snapshot())};
        }
        c = {run_, seq_};
        return whole_.text;
    }
    // The text is reused only for the same run, start and end; tabs still holding an older one
    // keep it alive through their shared pointer.
    if (!part_.text || part_.run != run_ || part_.from != c.seq || part_.to != seq_) {
        part_ = {run_, c.seq, seq_, std::make_shared<const std::string>(since(c))};
    }
    c.seq = seq_;
    return part_.text;
}

std::string Feed::next(Cursor &c, std::chrono::milliseconds wait)
{
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, wait, [&] { return closed_ || c.run != run_ || seq_ > c.seq; });
    const Text t = past(c);
    return t ? *t : std::string{};
}

Feed::Text Feed::take(Cursor &c)
{
    std::lock_guard lock(mutex_);
    return past(c);
}

}  // namespace live
