// A print job in which a foreign byte shows, and the printer's side of it:
// a raster image (GS v 0) whose data holds no DLE, and a reader of what a
// printer took that tells the jobs apart from the status requests (DLE EOT
// n) that went before, between or after them. A request inside a job is
// taken by a printer as image data, or acted on inside another command.
#ifndef VORN_TESTS_SUPPORT_PRINT_JOB_H
#define VORN_TESTS_SUPPORT_PRINT_JOB_H

#include <algorithm>
#include <cstddef>
#include <string>

namespace vorn::testsupport {

// GS v 0 with width_bytes * rows bytes of image (256 KiB by default).
inline std::string raster_job(unsigned width_bytes = 64, unsigned rows = 4096) {
    std::string job("\x1d\x76\x30\x00", 4);
    job += char(width_bytes), job += '\0', job += char(rows & 0xFF), job += char(rows >> 8);
    for (unsigned i = 0; i < width_bytes * rows; i++) job += char(i % 3 ? 0xAA : 0x55);
    return job;
}

// "" when `received` holds `jobs` copies of job, each whole, and nothing else
// but whole status requests; else what is wrong, with its offset.
inline std::string jobs_whole_among_requests(std::string received, const std::string &job, int jobs) {
    for (int n = 0; n < jobs; n++) {
        size_t at = received.find(job);
        if (at == std::string::npos) {
            size_t request = received.find("\x10\x04", 0, 2);
            return "job " + std::to_string(n) + " is not whole; a request at offset " + std::to_string(request) +
                   " of the " + std::to_string(received.size()) + " bytes left";
        }
        received.erase(at, job.size());
    }
    for (size_t i = 0; i < received.size(); i += 3)
        if (received.compare(i, 2, "\x10\x04", 2) != 0 || i + 2 >= received.size())
            return "a stray byte at " + std::to_string(i) + " of the requests";
    return "";
}

// A printer's parser, fed what it takes: answers each DLE EOT n outside an
// image with answer(n), and passes an image's data over as a printer does.
class RasterAwarePrinter {
  public:
    template <class Answer> std::string take(const std::string &bytes, Answer answer) {
        std::string out;
        for (char c : bytes) {
            pending_ += c;
            if (image_left_) {
                image_left_--;
                pending_.clear();
                continue;
            }
            if (pending_.size() == 3 && pending_.compare(0, 2, "\x10\x04", 2) == 0) {
                out += answer(int(static_cast<unsigned char>(pending_[2])));
                pending_.clear();
            } else if (pending_.size() == 8 && pending_.compare(0, 3, "\x1d\x76\x30", 3) == 0) {
                auto at = [this](size_t i) { return size_t(static_cast<unsigned char>(pending_[i])); };
                image_left_ = (at(4) | at(5) << 8) * (at(6) | at(7) << 8);
                pending_.clear();
            } else if (!is_prefix()) {
                pending_.clear();
            }
        }
        return out;
    }

  private:
    // Whether what is pending may still become a request or an image's header.
    bool is_prefix() const {
        static const std::string request("\x10\x04", 2), image("\x1d\x76\x30", 3);
        size_t n = pending_.size();
        auto begins = [this, n](const std::string &head) {
            return pending_.compare(0, std::min(n, head.size()), head, 0, std::min(n, head.size())) == 0;
        };
        return (n < 3 && begins(request)) || (n < 8 && begins(image));
    }
    std::string pending_;
    size_t image_left_ = 0;
};

} // namespace vorn::testsupport

#endif
