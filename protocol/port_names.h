// Port names as the library and its port tool both read them: told apart by
// their first letters, compared without regard to ASCII case.
#ifndef VORN_PROTOCOL_PORT_NAMES_H
#define VORN_PROTOCOL_PORT_NAMES_H

namespace vorn::protocol {

constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

// True when name begins with prefix, ignoring ASCII case.
inline bool has_prefix(const char *name, const char *prefix) {
    for (; *prefix; ++name, ++prefix)
        if (ascii_upper(*name) != ascii_upper(*prefix)) return false;
    return true;
}

} // namespace vorn::protocol

#endif
