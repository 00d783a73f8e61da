// The in-process form of the lease controller: the settings store in its authorization mode,
// the lease journal kept in the host's own directory, and the store that owns the core process.

#include <memory>

#include "core/journal/mac_proxy_file_journal.h"
#include "core/lease/mac_proxy_lease_controller.h"
#include "core/lease/mac_proxy_owned_process_store.h"
#include "core/settings/mac_proxy_system_settings.h"

namespace sentrel {

std::unique_ptr<MacProxyLeaseController> MacProxyLeaseController::inProcess(
    const std::string& directory) {
    auto settings = std::make_shared<MacProxySystemSettings>(false);
    auto journal = std::make_shared<MacProxyFileJournal>(directory);
    auto processes = std::make_shared<MacProxyOwnedProcessStore>();
    return std::make_unique<MacProxyLeaseController>(std::move(settings), std::move(journal),
                                                     std::move(processes), systemUptime, sleepFor);
}

}  // namespace sentrel
