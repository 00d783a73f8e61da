/*
 * Places two property lists as constant text in named sections of the executable and hands out
 * views of the same bytes. The arrays are private to this unit, so other code reaches them through
 * programInformation().
 */
#include "core/transport/program_information.h"

namespace sentrel {
namespace {

// The client requirement below is the same text that MacProxyHelperProduct::clientRequirement()
// builds; a test compares them.
__attribute__((used, section(".sentrel_info_plist"))) const char kInfoPlist[] =
    R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>CFBundleIdentifier</key>
	<string>com.velmarshnetworks.Sentrel</string>
	<key>CFBundleName</key>
	<string>ZorvNetworks Sentrel</string>
	<key>CFBundleShortVersionString</key>
	<string>4.0</string>
	<key>CFBundleVersion</key>
	<string>4</string>
	<key>SMAuthorizedClients</key>
	<array>
		<string>anchor apple generic and identifier "com.velmarshnetworks.pellaroApp" and certificate leaf[subject.OU] = "MWQ3R8XJN5"</string>
	</array>
</dict>
</plist>
)";

// With SuccessfulExit false, launchd starts the job again after a failed exit but not because of
// an exit with status 0. Restarts are held at least 5 seconds apart, and a job told to stop has 8
// seconds before it is killed.
__attribute__((used, section(".sentrel_launchd_plist"))) const char kLaunchdPlist[] =
    R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>Label</key>
	<string>com.velmarshnetworks.Sentrel</string>
	<key>MachServices</key>
	<dict>
		<key>com.velmarshnetworks.Sentrel</key>
		<true/>
	</dict>
	<key>RunAtLoad</key>
	<true/>
	<key>KeepAlive</key>
	<dict>
		<key>SuccessfulExit</key>
		<false/>
	</dict>
	<key>ExitTimeOut</key>
	<integer>8</integer>
	<key>ThrottleInterval</key>
	<integer>5</integer>
</dict>
</plist>
)";

}  // namespace

ProgramInformation programInformation() {
    // The array size includes the terminating zero, hence the minus one. The views point to static
    // storage and need no owner.
    return {std::string_view(kInfoPlist, sizeof(kInfoPlist) - 1),
            std::string_view(kLaunchdPlist, sizeof(kLaunchdPlist) - 1)};
}

}  // namespace sentrel
