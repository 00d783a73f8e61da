#pragma once

#include <unistd.h>
#include <QFile>
#include <QTemporaryFile>
#include <cstdio>
#include <string>

namespace zorv::testing {

// Sends this process's stderr (file descriptor 2) into a temporary file until finish(), which
// restores it and returns what was written.
class StderrCapture {
public:
    StderrCapture() {
        std::fflush(stderr);
        ok_ = file_.open();
        if (ok_) {
            saved_ = ::dup(STDERR_FILENO);
            ok_ = saved_ >= 0 && ::dup2(file_.handle(), STDERR_FILENO) >= 0;
        }
    }
    ~StderrCapture() { restore(); }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    bool ok() const { return ok_; }

    std::string finish() {
        restore();
        QFile written(file_.fileName());
        if (!written.open(QIODevice::ReadOnly)) return {};
        return written.readAll().toStdString();
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }

    QTemporaryFile file_;
    int saved_ = -1;
    bool ok_ = false;
};

}  // namespace zorv::testing
