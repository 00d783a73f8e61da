#pragma once
// Scratch directories for the helper's tests. The helper trusts a journal directory only when
// every directory on its path belongs to root and no group or other user may write it, so a
// test running as root needs a scratch directory under such a path (/tmp is world-writable).

#include <string>

namespace sentrel::test {

// A fresh, empty directory whose whole path root owns and only root may write (mode 0700 for
// the directory itself). Removed with everything in it when the object goes away.
class TrustedScratchDir {
public:
    TrustedScratchDir();
    ~TrustedScratchDir();
    TrustedScratchDir(const TrustedScratchDir&) = delete;
    TrustedScratchDir& operator=(const TrustedScratchDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

bool runningAsRoot();
// Removes a file tree (no symbolic link is followed).
void removeTree(const std::string& path);
// Whole file content, or the empty text when it cannot be read.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content, unsigned mode = 0600);

}  // namespace sentrel::test
