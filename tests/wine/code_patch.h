// Puts a jump to another function over the first instructions of a function
// in memory, so that every caller in the process, a DLL's import included,
// reaches the replacement; the original bytes go back on remove() or when
// the patch goes out of scope. Nothing may run the function while it is
// patched except through the replacement, which cannot call the original.
#ifndef VORN_TESTS_WINE_CODE_PATCH_H
#define VORN_TESTS_WINE_CODE_PATCH_H

#include <cstddef>

namespace wt {

class CodePatch {
  public:
    CodePatch(void *target, const void *replacement);
    ~CodePatch() { remove(); }
    CodePatch(const CodePatch &) = delete;
    CodePatch &operator=(const CodePatch &) = delete;

    bool active() const { return active_; }
    void remove();

  private:
    unsigned char *target_;
    unsigned char saved_[16];
    std::size_t size_ = 0;
    bool active_ = false;
};

// The address of a system function as every module of the process reaches it.
void *system_function(const char *module, const char *name);

} // namespace wt

#endif
