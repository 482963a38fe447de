// Integration tests of VornUSBComm.dll under Wine, run by run_wine_tests.sh:
//   vorn_wine_tests.exe <DLL path> <peer directory>
// Every export is called through GetProcAddress (on 32-bit Windows through
// the stdcall thunk).
#include "tests.h"

#include "api.h"
#include "harness.h"
#include "peer.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

int main(int argc, char **argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc == 2 && std::strcmp(argv[1], "--fault-after-guard") == 0) return wt::guard_child_main();
    if (argc != 3) {
        std::printf("usage: vorn_wine_tests.exe <DLL path> <peer directory>\n");
        return 2;
    }
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, sizeof self);
    wt::set_peer_dir(argv[2]);

#if defined(__i386__)
    wt::thunk_tests();
#endif
    wt::guard_tests(self);

    bool loaded = false;
    wt::run_case("the DLL loads and exports every PM function and Java native",
                 [&] { loaded = wt::expect_true("loaded", wt::load_api(argv[1])); });
    if (loaded) {
        wt::jni_tests(); // while the device handle is 0 and the last port name empty
        wt::open_tests();
        HANDLE com5 = wt::open_com5_for_tests();
        if (com5 != INVALID_HANDLE_VALUE) {
            wt::transfer_tests(com5);
            wt::settings_tests(com5);
            wt::close_com5_after_tests(com5);
        }
        wt::enumerate_tests();
        wt::hardening_tests(); // last: changes the natives' device and the last port name
    }
    return wt::finish();
}
