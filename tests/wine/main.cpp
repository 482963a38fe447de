// Integration tests of VornUSBComm.dll under Wine, run by run_wine_tests.sh:
//   vorn_wine_tests.exe --list                       the groups, one a line
//   vorn_wine_tests.exe <DLL path> <peer directory> GROUP...
// Each group starts from a fresh process's state (device handle 0, no last
// port name) and leaves nothing another group relies on; the runner gives
// every group its own process. Every export is called through
// GetProcAddress and the stdcall thunk.
#include "tests.h"

#include "api.h"
#include "harness.h"
#include "peer.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

char g_self[MAX_PATH];
const char *g_dll = nullptr;

struct Group {
    const char *name;
    bool needs_dll;
    void (*run)();
};

const Group kGroups[] = {
    {"guard", false, [] { wt::guard_tests(g_self); }},
    {"planted", true, [] { wt::planted_fault_tests(g_self, g_dll); }},
    {"jni", true, wt::jni_tests},
    {"network", true, wt::network_tests},
};

const Group *find_group(const char *name) {
    for (const Group &g : kGroups)
        if (std::strcmp(g.name, name) == 0) return &g;
    return nullptr;
}

} // namespace

int main(int argc, char **argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc == 2 && std::strcmp(argv[1], "--fault-after-guard") == 0) return wt::guard_child_main();
    if (argc == 3 && std::strcmp(argv[1], "--fault-after-planted") == 0) return wt::planted_fault_child_main(argv[2]);
    if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
        for (const Group &g : kGroups) std::printf("%s\n", g.name);
        return 0;
    }
    if (argc < 4) {
        std::printf("usage: vorn_wine_tests.exe --list | <DLL path> <peer directory> GROUP...\n");
        return 2;
    }
    for (int i = 3; i < argc; i++) {
        if (!find_group(argv[i])) {
            std::printf("no group %s (vorn_wine_tests.exe --list)\n", argv[i]);
            return 2;
        }
    }
    GetModuleFileNameA(nullptr, g_self, sizeof g_self);
    g_dll = argv[1];
    wt::set_peer_dir(argv[2]);

    bool loaded = false;
    for (int i = 3; i < argc; i++) {
        const Group &g = *find_group(argv[i]);
        if (g.needs_dll && !loaded) {
            wt::run_case("the DLL loads and exports every PM function and Java native",
                         [&] { loaded = wt::expect_true("loaded", wt::load_api(argv[1])); });
            if (!loaded) break;
        }
        g.run();
    }
    return wt::finish();
}
