// The Wine groups on GoogleTest: each test suite is a group, which
// run_wine_tests.sh runs in a process of its own
//   VORN_DLL=<DLL path> VORN_PEER_DIR=<peer directory> vorn_wine_groups.exe --gtest_filter=<Group>.*
// Every export is called through GetProcAddress (and on 32-bit Windows the
// stdcall thunk), as in vorn_wine_tests.exe.
#include "api.h"
#include "peer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    const char *dll = std::getenv("VORN_DLL"), *peer = std::getenv("VORN_PEER_DIR");
    if (!dll || !*dll || !peer || !*peer) {
        std::printf("VORN_DLL and VORN_PEER_DIR name the DLL and the peer's directory (run_wine_tests.sh)\n");
        return 2;
    }
    wt::set_peer_dir(peer);
    if (!wt::load_api(dll)) {
        std::printf("the DLL does not load or lacks an export: %s\n", dll);
        return 1;
    }
    return RUN_ALL_TESTS();
}
