#include <cstdio>

// The helper's service is not built yet: it refuses to start, with the configuration-error
// status, so a supervisor does not restart it in a loop.
int main() {
    std::fputs("sentrel: service not available in this build\n", stderr);
    return 77;
}
