// The Wine groups of VornUSBComm.dll: each test suite is a group, which
// run_wine_tests.sh runs in a process of its own, from a fresh process's state
// (device handle 0, no last port name):
//   VORN_DLL=<DLL path> VORN_PEER_DIR=<peer directory> vorn_wine_groups.exe --gtest_filter=<Group>.*:<Group>/*
// Every export is called through GetProcAddress (and on 32-bit Windows the
// stdcall thunk). Two child modes serve the fault cases:
//   vorn_wine_groups.exe --fault-after-guard
//   vorn_wine_groups.exe --fault-after-planted <DLL path>
#include "tests.h"

#include "api.h"
#include "peer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace wt {

std::string self_path() {
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    return std::string(path, n < sizeof path ? n : 0);
}

std::string dll_path() {
    const char *dll = std::getenv("VORN_DLL");
    return dll ? dll : "";
}

} // namespace wt

int main(int argc, char **argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc == 2 && std::strcmp(argv[1], "--fault-after-guard") == 0) return wt::guard_child_main();
    if (argc == 3 && std::strcmp(argv[1], "--fault-after-planted") == 0) return wt::planted_fault_child_main(argv[2]);
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    const std::string dll = wt::dll_path();
    const char *peer = std::getenv("VORN_PEER_DIR");
    if (dll.empty() || !peer || !*peer) {
        std::printf("VORN_DLL and VORN_PEER_DIR name the DLL and the peer's directory (run_wine_tests.sh)\n");
        return 2;
    }
    wt::set_peer_dir(peer);
    if (!wt::load_api(dll.c_str())) {
        std::printf("the DLL does not load or lacks an export: %s\n", dll.c_str());
        return 1;
    }
    return RUN_ALL_TESTS();
}
