// The process-wide last port name: a copy of the name given to the latest
// PMOpenPort call. Copies into and out of it are whole, never torn.
#ifndef VORN_PORT_LAST_PORT_NAME_H
#define VORN_PORT_LAST_PORT_NAME_H

namespace vorn {

constexpr unsigned port_name_buffer = 260; // 259 characters and the NUL

// Copies the last port name into out.
void last_port_name(char (&out)[port_name_buffer]);

// The buffer itself: PMOpenPort given this pointer opens by a whole copy of
// the name and leaves the buffer as it is. Read it only where no PMOpenPort
// can run at the same time; elsewhere take a copy.
const char *last_port_name_buffer();

} // namespace vorn

#endif
