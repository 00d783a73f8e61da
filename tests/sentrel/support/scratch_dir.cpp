#include "support/scratch_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace sentrel::test {
namespace {

constexpr std::size_t kMaxBaseLength = 60;

// Every directory from "/" down to `path` belongs to root and is not writable by group or others.
bool isTrustedChain(const std::filesystem::path& path) {
    std::filesystem::path current;
    for (const auto& part : path) {
        current /= part;
        struct stat status {};
        if (lstat(current.c_str(), &status) != 0) return false;
        if (!S_ISDIR(status.st_mode) || status.st_uid != 0 || (status.st_mode & 022) != 0) return false;
    }
    return true;
}

std::string makeUnder(const std::string& base) {
    std::string pattern = base + "/sentrel-test-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) return {};
    return std::string(buffer.data());
}

}  // namespace

bool runningAsRoot() { return geteuid() == 0; }

TrustedScratchDir::TrustedScratchDir() {
    std::vector<std::string> bases;
#ifdef SENTREL_TEST_BINARY_DIR
    bases.push_back(SENTREL_TEST_BINARY_DIR);
#endif
    bases.push_back(std::filesystem::current_path().string());
    bases.push_back("/run");
    for (const auto& base : bases) {
        // Tests put Unix sockets in here, whose paths must stay within 108 bytes.
        if (base.size() > kMaxBaseLength) continue;
        if (runningAsRoot() && !isTrustedChain(base)) continue;
        path_ = makeUnder(base);
        if (!path_.empty()) {
            chmod(path_.c_str(), 0700);
            return;
        }
    }
    throw std::runtime_error("no trusted scratch directory");
}

TrustedScratchDir::~TrustedScratchDir() {
    if (!path_.empty()) removeTree(path_);
}

void removeTree(const std::string& path) {
    std::error_code ignored;
    // Make every directory writable again first, in case a test took rights away.
    std::filesystem::remove_all(path, ignored);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const std::string& path, const std::string& content, unsigned mode) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    chmod(path.c_str(), mode);
}

}  // namespace sentrel::test
