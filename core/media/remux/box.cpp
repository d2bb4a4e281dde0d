/*
 * Splits MP4 bytes into boxes and provides the buffered reading and positioned writing that
 * copying uses. Box lookups return views into the caller's bytes, which must outlive them. The
 * reader keeps a logical position apart from the descriptor's, which runs ahead by whatever is
 * still buffered. The writer gathers adjoining bytes and needs a final flush from its owner,
 * because destroying it writes nothing.
 */
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/media/remux.hpp"
#include "core/media/remux/bytes.hpp"
#include "core/platform/beneath.hpp"
#include "core/platform/io.hpp"

namespace remux {

std::vector<Box> children(std::string_view bytes) {
    std::vector<Box> out;
    std::size_t at = 0;
    while (bytes.size() - at >= 8) {
        std::uint64_t size = be32(bytes, at);
        std::size_t header = 8;
        // Size 1 means a 64-bit size follows the type; size 0 means the box runs to the end of the
        // bytes.
        if (size == 1) {
            if (bytes.size() - at < 16) break;
            size = be64(bytes, at + 8);
            header = 16;
        } else if (size == 0) {
            size = bytes.size() - at;
        }
        // A size below its header would wrap the payload length; one beyond the rest would wrap
        // the loop's unsigned subtraction.
        if (size < header || size > bytes.size() - at) break;
        out.push_back(Box{at, size, bytes.substr(at + 4, 4), at + header, static_cast<std::size_t>(size) - header});
        at += static_cast<std::size_t>(size);
    }
    return out;
}

std::optional<std::string_view> child(std::string_view bytes, std::string_view type) {
    for (const auto& box : children(bytes))
        if (box.type == type) return bytes.substr(box.payload, box.length);
    return std::nullopt;
}

namespace detail {

Reader::Reader(platform::Fd fd, std::size_t capacity) : fd_(std::move(fd)), buf_(capacity) {}

std::size_t Reader::read(char* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        if (at_ == have_) {
            // large reads go straight to the caller
            if (n - got >= buf_.size()) {
                const auto k = platform::read_full(fd_.get(), out + got, n - got, {});
                // Marks the buffer empty, so a later seek cannot land in bytes that no longer
                // match the descriptor's position.
                at_ = have_ = 0;
                got += k;
                file_pos_ += k;
                pos_ += k;
                return got;
            }
            have_ = platform::read_full(fd_.get(), buf_.data(), buf_.size(), {});
            at_ = 0;
            file_pos_ += have_;
            if (have_ == 0) break;
        }
        const auto k = std::min(n - got, have_ - at_);
        std::memcpy(out + got, buf_.data() + at_, k);
        at_ += k;
        got += k;
        pos_ += k;
    }
    return got;
}

void Reader::seek(std::uint64_t pos) {
    if (pos == pos_) return;
    // within the buffered bytes: move inside them
    const std::uint64_t buf_start = file_pos_ - have_;
    // With file_pos_ 1000 and have_ 400 the buffer covers 600 to 1000, so seeking to 700 sets at_
    // to 100. Position 1000 itself just leaves the buffer used up.
    if (pos >= buf_start && pos <= file_pos_) {
        at_ = static_cast<std::size_t>(pos - buf_start);
        pos_ = pos;
        return;
    }
    platform::seek(fd_, pos);
    at_ = have_ = 0;
    file_pos_ = pos_ = pos;
}

// The descriptor and path are held by reference and must outlive the writer.
PlacedWriter::PlacedWriter(const platform::Fd& fd, const std::filesystem::path& path, std::size_t capacity)
    : fd_(fd), path_(path), buf_(capacity) {}

void PlacedWriter::write(std::uint64_t at, std::string_view bytes) {
    if (have_ != 0 && at != at_ + have_) flush();
    if (have_ == 0) at_ = at;
    while (!bytes.empty()) {
        if (have_ == 0 && bytes.size() >= buf_.size()) {
            platform::write_at(fd_, at_, bytes, path_);
            at_ += bytes.size();
            return;
        }
        const auto k = std::min(bytes.size(), buf_.size() - have_);
        std::memcpy(buf_.data() + have_, bytes.data(), k);
        have_ += k;
        bytes.remove_prefix(k);
        if (have_ == buf_.size()) flush();
    }
}

void PlacedWriter::flush() {
    if (have_ == 0) return;
    platform::write_at(fd_, at_, std::string_view(buf_.data(), have_), path_);
    // Moving on here lets a write that filled the buffer midway place its remaining bytes directly
    // after.
    at_ += have_;
    have_ = 0;
}

}  // namespace detail
}  // namespace remux
