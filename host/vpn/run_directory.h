#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

namespace zorv::host {

// Where a host keeps the core's documents (they carry the node's credentials) when
// ZORV_VPN_WORK_DIR is not set: a directory of its own under the temporary directory, named by
// one of these prefixes and six random letters or digits.
inline constexpr char kVpnTempPrefix[] = "zorv-host-vpn-";
inline constexpr char kLanTempPrefix[] = "zorv-host-lan-";
// Under a work directory, a run's directory is named by the run's id, a LAN listener's by this
// prefix and an id of its own.
inline constexpr char kLanRunPrefix[] = "lan-";

// A private directory (mode 700) that this process holds locked for as long as it exists. The
// lock tells a host that starts later that the directory is in use; it goes with the process
// however the process ends, a kill included, so that what a dead host left can be told apart
// from what a live one is using. Removed, with everything in it, when this object goes.
class RunDirectory {
public:
    // Makes `path` (its parent must exist, `path` must not) and locks it; null when it cannot.
    static std::unique_ptr<RunDirectory> create(const QString& path);
    // Makes and locks a fresh directory `prefix` + six random characters under `parent`.
    static std::unique_ptr<RunDirectory> createUnique(const QString& parent, const QString& prefix);

    ~RunDirectory();
    RunDirectory(const RunDirectory&) = delete;
    RunDirectory& operator=(const RunDirectory&) = delete;

    const QString& path() const { return path_; }

private:
    RunDirectory(QString path, int fd);

    QString path_;
    int fd_;
};

// Removes what earlier runs of this user left under `parent`: the entries whose name `ours`
// accepts that are directories (a symbolic link is never followed, nor removed) owned by this
// user, and that no live process holds locked. Returns the names removed.
QStringList removeLeftRunDirectories(const QString& parent,
                                     const std::function<bool(const QString& name)>& ours);

// What a host started with these settings removes at start-up: its own kinds of directory under
// the temporary directory and, when `workDir` is set, the run and LAN listener directories in
// it. Returns the paths removed.
QStringList removeDirectoriesOfEarlierHosts(const QString& workDir);

}  // namespace zorv::host
