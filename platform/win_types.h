/* The Windows types the platform table is written in: those of the public
 * header (port/win_types.h). */
#ifndef VORN_PLATFORM_WIN_TYPES_H
#define VORN_PLATFORM_WIN_TYPES_H

#include "port/win_types.h"

#endif
