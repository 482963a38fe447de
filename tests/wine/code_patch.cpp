/*
 * Redirects a function by overwriting its first bytes with an absolute jump, 12 bytes on 64-bit
 * and 7 on 32-bit, and restores them later. The constructor saves the old bytes before writing;
 * remove() puts them back once, so the destructor may follow it.
 */
#include "code_patch.h"

#include <windows.h>

#include <cstdint>
#include <cstring>

namespace wt {
namespace {

bool write_code(unsigned char *at, const unsigned char *bytes, std::size_t size) {
    DWORD old = 0;
    if (!VirtualProtect(at, size, PAGE_EXECUTE_READWRITE, &old)) return false;
    std::memcpy(at, bytes, size);
    VirtualProtect(at, size, old, &old);
    // Without the flush the processor could still run the old instructions.
    FlushInstructionCache(GetCurrentProcess(), at, size);
    return true;
}

} // namespace

CodePatch::CodePatch(void *target, const void *replacement) : target_(static_cast<unsigned char *>(target)) {
    // A null target leaves active_ false, so remove() writes nothing.
    if (!target_) return;
    uintptr_t to = reinterpret_cast<uintptr_t>(replacement);
    unsigned char jump[16];
#if defined(__x86_64__)
    jump[0] = 0x48; // mov rax, imm64
    jump[1] = 0xB8;
    std::memcpy(jump + 2, &to, 8);
    jump[10] = 0xFF; // jmp rax
    jump[11] = 0xE0;
    size_ = 12;
#else
    jump[0] = 0xB8; // mov eax, imm32
    std::memcpy(jump + 1, &to, 4);
    jump[5] = 0xFF; // jmp eax
    jump[6] = 0xE0;
    size_ = 7;
#endif
    std::memcpy(saved_, target_, size_);
    active_ = write_code(target_, jump, size_);
}

void CodePatch::remove() {
    if (active_) write_code(target_, saved_, size_);
    active_ = false;
}

void *system_function(const char *module, const char *name) {
    HMODULE m = GetModuleHandleA(module);
    if (!m) m = LoadLibraryA(module);
    return m ? reinterpret_cast<void *>(GetProcAddress(m, name)) : nullptr;
}

} // namespace wt
