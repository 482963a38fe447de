// Port names are told apart by their first letters, compared without regard
// to ASCII case.
#ifndef VORN_PORT_NAME_PREFIX_H
#define VORN_PORT_NAME_PREFIX_H

namespace vorn {

// True when name begins with prefix (given in capitals), ignoring ASCII case.
inline bool has_prefix(const char *name, const char *prefix) {
    for (; *prefix; ++name, ++prefix) {
        char c = *name;
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        if (c != *prefix) return false;
    }
    return true;
}

} // namespace vorn

#endif
