// Writes the routing rule files "geosite.dat" and "geoip.dat" from the project's plain-text
// lists, in the binary list form the VPN core reads: a protocol-buffers GeoSiteList and
// GeoIPList. The messages are small enough to encode by hand:
//
//   GeoSiteList { repeated GeoSite entry = 1; }
//   GeoSite     { string country_code = 1; repeated Domain domain = 2; }
//   Domain      { Type type = 1; string value = 2; }   Plain=0 (keyword) Regex=1 Domain=2 Full=3
//   GeoIPList   { repeated GeoIP entry = 1; }
//   GeoIP       { string country_code = 1; repeated CIDR cidr = 2; }
//   CIDR        { bytes ip = 1; uint32 prefix = 2; }   ip: 4 or 16 network-order bytes
//
// Usage: make_rule_files <source-dir> <output-dir>
// Every "geosite-<name>.txt" of the source directory becomes the site list NAME (upper case;
// the core looks names up without regard to case) and every "geoip-<name>.txt" the address
// list NAME, in the order of the file names. Line forms are described in the source
// directory's README. Any line that cannot be read stops the build with its file and line.

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Bound of one list file; the project's lists are a few kilobytes.
constexpr std::uintmax_t kMaxListBytes = 4 * 1024 * 1024;
// Depth of "include:" chains (a list that includes itself is refused before that).
constexpr int kMaxIncludeDepth = 8;

enum class DomainType : std::uint32_t { plain = 0, regex = 1, domain = 2, full = 3 };

struct DomainEntry {
    DomainType type;
    std::string value;
};

struct CidrEntry {
    std::string ip;  // 4 or 16 raw bytes
    std::uint32_t prefix;
};

class ListError : public std::runtime_error {
public:
    ListError(const fs::path& file, int line, const std::string& what)
        : std::runtime_error(file.filename().string() + ":" + std::to_string(line) + ": " + what) {}
};

// --- protocol-buffers wire form ---

void putVarint(std::string& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

void putVarintField(std::string& out, std::uint32_t field, std::uint64_t value) {
    putVarint(out, (std::uint64_t{field} << 3) | 0);
    putVarint(out, value);
}

void putBytesField(std::string& out, std::uint32_t field, const std::string& bytes) {
    putVarint(out, (std::uint64_t{field} << 3) | 2);
    putVarint(out, bytes.size());
    out += bytes;
}

std::string encodeDomain(const DomainEntry& entry) {
    std::string out;
    // proto3 leaves a zero enum out of the wire form.
    if (entry.type != DomainType::plain) {
        putVarintField(out, 1, static_cast<std::uint64_t>(entry.type));
    }
    putBytesField(out, 2, entry.value);
    return out;
}

std::string encodeCidr(const CidrEntry& entry) {
    std::string out;
    putBytesField(out, 1, entry.ip);
    if (entry.prefix != 0) putVarintField(out, 2, entry.prefix);
    return out;
}

// --- reading the lists ---

std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// The meaningful lines of a list: "#" starts a comment at the start of a line or after a
// blank; blank lines are skipped. Each line keeps its number.
std::vector<std::pair<int, std::string>> readLines(const fs::path& file) {
    if (!fs::is_regular_file(file)) throw ListError(file, 0, "not a readable file");
    if (fs::file_size(file) > kMaxListBytes) throw ListError(file, 0, "list too large");
    std::ifstream in(file, std::ios::binary);
    if (!in) throw ListError(file, 0, "cannot open");
    std::vector<std::pair<int, std::string>> lines;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.rfind('#', 0) == 0) continue;
        if (const auto hash = line.find(" #"); hash != std::string::npos) line.erase(hash);
        if (const auto hash = line.find("\t#"); hash != std::string::npos) line.erase(hash);
        line = trim(line);
        if (!line.empty()) lines.emplace_back(number, line);
    }
    return lines;
}

bool isDomainName(const std::string& value) {
    if (value.empty() || value.front() == '.' || value.back() == '.') return false;
    if (value.find("..") != std::string::npos) return false;
    return std::all_of(value.begin(), value.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    });
}

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

class SiteLists {
public:
    explicit SiteLists(std::map<std::string, fs::path> files) : files_(std::move(files)) {}

    // The entries of list `name` with its includes expanded, each (type, value) once.
    std::vector<DomainEntry> entries(const std::string& name) {
        std::vector<DomainEntry> out;
        std::set<std::pair<DomainType, std::string>> seen;
        std::vector<std::string> chain;
        collect(name, out, seen, chain, files_.at(name), 0);
        return out;
    }

private:
    void collect(const std::string& name, std::vector<DomainEntry>& out,
                 std::set<std::pair<DomainType, std::string>>& seen,
                 std::vector<std::string>& chain, const fs::path& from, int fromLine) {
        if (std::find(chain.begin(), chain.end(), name) != chain.end() ||
            static_cast<int>(chain.size()) >= kMaxIncludeDepth) {
            throw ListError(from, fromLine, "include loop through \"" + name + "\"");
        }
        const auto file = files_.find(name);
        if (file == files_.end()) throw ListError(from, fromLine, "no site list \"" + name + "\"");
        chain.push_back(name);
        for (const auto& [number, line] : readLines(file->second)) {
            const auto colon = line.find(':');
            const std::string kind = colon == std::string::npos ? "domain" : line.substr(0, colon);
            const std::string value = colon == std::string::npos ? line : line.substr(colon + 1);
            if (kind == "include") {
                collect(lower(value), out, seen, chain, file->second, number);
                continue;
            }
            DomainEntry entry{DomainType::domain, value};
            if (kind == "domain") {
                entry.type = DomainType::domain;
            } else if (kind == "full") {
                entry.type = DomainType::full;
            } else if (kind == "keyword") {
                entry.type = DomainType::plain;
            } else if (kind == "regexp") {
                entry.type = DomainType::regex;
            } else {
                throw ListError(file->second, number, "unknown rule kind \"" + kind + "\"");
            }
            const bool valid =
                entry.type == DomainType::regex
                    ? !value.empty()
                    : (entry.type == DomainType::plain ? !value.empty() && value == lower(value) &&
                                                             value.find(' ') == std::string::npos
                                                       : isDomainName(value));
            if (!valid) throw ListError(file->second, number, "invalid value \"" + value + "\"");
            if (seen.emplace(entry.type, entry.value).second) out.push_back(entry);
        }
        chain.pop_back();
    }

    std::map<std::string, fs::path> files_;
};

CidrEntry parseCidr(const fs::path& file, int number, const std::string& line) {
    const auto slash = line.find('/');
    const std::string address = line.substr(0, slash);
    unsigned char bytes[16] = {};
    CidrEntry entry;
    if (inet_pton(AF_INET, address.c_str(), bytes) == 1) {
        entry.ip.assign(reinterpret_cast<const char*>(bytes), 4);
    } else if (inet_pton(AF_INET6, address.c_str(), bytes) == 1) {
        entry.ip.assign(reinterpret_cast<const char*>(bytes), 16);
    } else {
        throw ListError(file, number, "invalid address \"" + address + "\"");
    }
    const std::uint32_t bits = static_cast<std::uint32_t>(entry.ip.size() * 8);
    entry.prefix = bits;
    if (slash != std::string::npos) {
        const std::string digits = line.substr(slash + 1);
        if (digits.empty() || digits.size() > 3 ||
            !std::all_of(digits.begin(), digits.end(),
                         [](char c) { return c >= '0' && c <= '9'; }) ||
            std::stoul(digits) > bits) {
            throw ListError(file, number, "invalid prefix \"" + digits + "\"");
        }
        entry.prefix = static_cast<std::uint32_t>(std::stoul(digits));
    }
    // A range is written by its first address: bits beyond the prefix must be clear, so a
    // mistyped range fails here instead of matching something else.
    for (std::uint32_t bit = entry.prefix; bit < bits; ++bit) {
        if (static_cast<unsigned char>(entry.ip[bit / 8]) & (0x80 >> (bit % 8))) {
            throw ListError(file, number, "address bits beyond the prefix in \"" + line + "\"");
        }
    }
    return entry;
}

std::string ipList(const std::vector<std::pair<std::string, fs::path>>& lists) {
    std::string out;
    for (const auto& [name, file] : lists) {
        std::string geoip;
        putBytesField(geoip, 1, upper(name));
        std::set<std::pair<std::string, std::uint32_t>> seen;
        for (const auto& [number, line] : readLines(file)) {
            const CidrEntry entry = parseCidr(file, number, line);
            if (seen.emplace(entry.ip, entry.prefix).second)
                putBytesField(geoip, 2, encodeCidr(entry));
        }
        putBytesField(out, 1, geoip);
    }
    return out;
}

std::string siteList(const std::vector<std::pair<std::string, fs::path>>& lists) {
    SiteLists sites(std::map<std::string, fs::path>(lists.begin(), lists.end()));
    std::string out;
    for (const auto& [name, file] : lists) {
        std::string geosite;
        putBytesField(geosite, 1, upper(name));
        for (const DomainEntry& entry : sites.entries(name)) {
            putBytesField(geosite, 2, encodeDomain(entry));
        }
        putBytesField(out, 1, geosite);
    }
    return out;
}

// Lists named "<prefix><name>.txt" in `dir`, sorted by name.
std::vector<std::pair<std::string, fs::path>> listsIn(const fs::path& dir,
                                                      const std::string& prefix) {
    std::vector<std::pair<std::string, fs::path>> lists;
    for (const auto& item : fs::directory_iterator(dir)) {
        const std::string file = item.path().filename().string();
        if (!item.is_regular_file() || file.rfind(prefix, 0) != 0 ||
            item.path().extension() != ".txt") {
            continue;
        }
        const std::string name = file.substr(prefix.size(), file.size() - prefix.size() - 4);
        if (name.empty() || name != lower(name)) {
            throw ListError(item.path(), 0, "list names are lower-case and non-empty");
        }
        lists.emplace_back(name, item.path());
    }
    std::sort(lists.begin(), lists.end());
    if (lists.empty()) throw ListError(dir / (prefix + "*.txt"), 0, "no lists");
    return lists;
}

// Written beside the target and renamed into place, so a reader never sees half a file.
void writeFile(const fs::path& path, const std::string& bytes) {
    const fs::path temporary = path.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out.flush()) throw std::runtime_error("cannot write " + temporary.string());
    }
    fs::rename(temporary, path);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: make_rule_files <source-dir> <output-dir>\n";
        return 2;
    }
    try {
        const fs::path source = argv[1];
        const fs::path output = argv[2];
        const std::string geosite = siteList(listsIn(source, "geosite-"));
        const std::string geoip = ipList(listsIn(source, "geoip-"));
        fs::create_directories(output);
        writeFile(output / "geosite.dat", geosite);
        writeFile(output / "geoip.dat", geoip);
    } catch (const std::exception& error) {
        std::cerr << "make_rule_files: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
