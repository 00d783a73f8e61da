/* An app library whose entry point reports that the app could not start. */
#include "platform/channels/host_abi.h"

__attribute__((visibility("default"))) int zorv_app_start(const ZorvMessenger* messenger, int argc,
                                                          char** argv) {
    (void)messenger;
    (void)argc;
    (void)argv;
    return 1;
}
