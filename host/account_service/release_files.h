#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::host::account {

// Largest release file the stand-in serves (the reply is held in memory whole).
inline constexpr std::size_t kMaxReleaseFileBytes = 16 * 1024 * 1024;

// Whether `segment` may name one entry of the release folder: not empty, not "." or "..",
// printable ASCII only, without "/", "\", "?", "#", "%" or white space.
bool isSafeReleaseSegment(std::string_view segment);

// The release folder's path for a request target: "/version.json" -> {"version.json"},
// "/releases/<version>/<file>" -> {"releases", version, file}; std::nullopt for any other
// target or a segment that is not safe.
std::optional<std::vector<std::string>> releasePathOf(std::string_view target);

// The bytes of `root`/`segments...`: every step is opened without following a symbolic link,
// the intermediate ones must be directories and the last a regular file of at most
// kMaxReleaseFileBytes. std::nullopt when anything on the way is missing or refused.
std::optional<std::string> readReleaseFile(const std::string& root,
                                           const std::vector<std::string>& segments);

}  // namespace zorv::host::account
