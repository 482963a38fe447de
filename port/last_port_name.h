// The process-wide last port name: a copy of the name given to the latest
// PMOpenPort call. Copies into and out of it are whole, never torn.
#ifndef VORN_PORT_LAST_PORT_NAME_H
#define VORN_PORT_LAST_PORT_NAME_H

namespace vorn {

constexpr unsigned port_name_buffer = 260; // 259 characters and the NUL

// Copies the last port name into out.
void last_port_name(char (&out)[port_name_buffer]);

} // namespace vorn

#endif
