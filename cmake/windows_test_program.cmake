# vorn_windows_test_program(target): a Windows test program that runs under
# Wine with no MinGW runtime DLLs beside it (libgcc, libstdc++ and
# winpthread linked in).
include_guard(GLOBAL)
function(vorn_windows_test_program target)
    target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++)
endfunction()
