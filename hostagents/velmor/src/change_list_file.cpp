/*
 * Reads one file through two buffers: readLine takes lines from a forward window that fill tops up
 * in 64 KiB steps, and byteAt serves the backward scan from a block of its own. Both share one
 * file pointer, and byteAt moves it without adjusting the forward window, so seek has to come
 * before readLine once byteAt has run. readLastLines does this for each line it reads and leaves
 * the position changed, so its caller must seek again.
 */
#include "hostagents/velmor/src/change_list_file.h"

#include "hostagents/zurozira/core/talvoro_logger.h"

#include <algorithm>

namespace {

constexpr size_t kReadSize = 64 * 1024;

} // namespace

bool ChangeListFile::open()
{
    OpTimer untimed;
    return file_.open(File::kRead, File::kOpenExisting, 0, untimed);
}

bool ChangeListFile::fill()
{
    // Dropping the consumed bytes and advancing bufferStart_ by the same count keeps position()
    // unchanged.
    if (next_ > 0) {
        buffer_.erase(0, next_);
        bufferStart_ += next_;
        next_ = 0;
    }
    size_t had = buffer_.size();
    buffer_.resize(had + kReadSize);
    uint32_t got = 0;
    OpTimer untimed;
    bool ok = file_.read(&buffer_[had], static_cast<uint32_t>(kReadSize), &got, untimed);
    buffer_.resize(had + (ok ? got : 0));
    // A short read does not mark the end; a successful read of zero bytes does.
    if (ok && got == 0)
        atEnd_ = true;
    return ok;
}

ChangeListFile::Line ChangeListFile::readLine(std::string& line)
{
    size_t searched = next_;
    for (;;) {
        size_t feed = buffer_.find('\n', searched);
        if (feed != std::string::npos && feed - next_ <= kMaxLineBytes) {
            line.assign(buffer_, next_, feed - next_);
            next_ = feed + 1;
            return Line::Read;
        }
        if (buffer_.size() - next_ > kMaxLineBytes) {
            LOG_WARN("A change-list line is longer than %u bytes\n", static_cast<uint32_t>(kMaxLineBytes));
            return Line::Failed;
        }
        if (atEnd_) {
            if (next_ == buffer_.size())
                return Line::End;
            line.assign(buffer_, next_, std::string::npos);
            next_ = buffer_.size();
            return Line::Read;
        }
        // The unread rest holds no feed, so the search resumes at the first new byte: with 100
        // bytes buffered and next_ at 60, the rest moves to 0 to 39 and the search starts at 40.
        searched = buffer_.size() - next_;
        if (!fill())
            return Line::Failed;
        // fill moved the unread rest to the front of the buffer.
    }
}

void ChangeListFile::seek(uint64_t position)
{
    file_.seek(position);
    buffer_.clear();
    next_ = 0;
    bufferStart_ = position;
    atEnd_ = false;
}

bool ChangeListFile::byteAt(uint64_t offset, char& byte)
{
    if (offset < tailStart_ || offset >= tailStart_ + tail_.size()) {
        // The block ends at offset because the scan runs downwards: offset 100000 loads 34465 to
        // 100000, which also serves the 65535 offsets below it.
        tailStart_ = offset >= kReadSize - 1 ? offset - (kReadSize - 1) : 0;
        size_t length = static_cast<size_t>(offset - tailStart_ + 1);
        tail_.assign(length, '\0');
        file_.seek(tailStart_);
        uint32_t got = 0;
        OpTimer untimed;
        if (!file_.read(&tail_[0], static_cast<uint32_t>(length), &got, untimed) || got != length) {
            tail_.clear();
            return false;
        }
    }
    byte = tail_[static_cast<size_t>(offset - tailStart_)];
    return true;
}

int ChangeListFile::readLastLines(std::deque<std::string>& lines)
{
    lines.clear();
    uint64_t size = file_.seekToEnd();
    if (size < 2) {
        LOG_WARN("Seeking to the end of the file failed\n");
        return -1;
    }
    // Each line is at most kMaxLineBytes long, so two of them lie within this many bytes of the end.
    const uint64_t lowest = size - 2 >= 2 * kMaxLineBytes + 2 ? size - 2 - (2 * kMaxLineBytes + 2) : 0;
    // Signed, because a line feed at offset 0 takes it to -1, which the loop then reports as a
    // failure.
    int64_t position = static_cast<int64_t>(size - 2);
    while (lines.size() < 2) {
        char byte = 0;
        if (position < 0 || !byteAt(static_cast<uint64_t>(position), byte)) {
            LOG_WARN("Failed when getting a character\n");
            return -1;
        }
        if (byte == '\n') {
            std::string line;
            seek(static_cast<uint64_t>(position) + 1);
            if (readLine(line) != Line::Read) {
                LOG_WARN("getline failed\n");
                return -1;
            }
            lines.push_front(line);
            --position;
            continue;
        }
        if (position == 0 || static_cast<uint64_t>(position) <= lowest) {
            LOG_WARN("Failed seeking backwards in %W\n", file_.path());
            return -1;
        }
        --position;
    }
    return 0;
}
