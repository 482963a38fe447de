// PMDescribePortMap (Linux library): the platform's text of the port map,
// copied as the caller's buffer allows.
#include "platform/platform.h"
#include "port/port_api.h"

#include <cstring>

extern "C" DWORD PMDescribePortMap(char *buffer, DWORD size) {
    std::string text = vorn::os().port_map_text();
    if (buffer && size) {
        size_t n = text.size() < size - 1 ? text.size() : size - 1;
        std::memcpy(buffer, text.data(), n);
        buffer[n] = '\0';
    }
    return DWORD(text.size() + 1);
}
