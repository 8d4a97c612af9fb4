// Ownership of one file descriptor.
#pragma once

namespace zub {

// Owns one descriptor (or none: -1) and closes it when it goes, so that
// no path out of a function leaves a descriptor open.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd();
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    // Moves hand the descriptor over; the one moved from holds none.
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes the descriptor held and takes fd.
    void reset(int fd = -1);
    // Hands the descriptor held to the caller, who closes it from then on.
    int release();
    // Closes the descriptor held now and holds none; close's result (0
    // when none was held), for a caller that must know the close worked.
    int close();

private:
    int fd_;
};

}  // namespace zub
