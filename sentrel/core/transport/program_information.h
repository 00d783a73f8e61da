#pragma once
// The two property lists the installer reads from the helper's own image: its program
// information and its service job. They live in sections of their own in the executable.

#include <string_view>

namespace sentrel {

struct ProgramInformation {
    std::string_view infoPlist;
    std::string_view launchdPlist;
};

// Referencing this keeps both sections in the linked program.
ProgramInformation programInformation();

}  // namespace sentrel
