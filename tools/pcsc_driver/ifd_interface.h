// pcsc-lite's driver interface (ifdhandler.h, reader.h), with C linkage: the
// headers declare the entry points without extern "C" of their own.
#ifndef ZELVAR_TOOLS_PCSC_DRIVER_IFD_INTERFACE_H
#define ZELVAR_TOOLS_PCSC_DRIVER_IFD_INTERFACE_H

extern "C" {
#include <ifdhandler.h>
#include <reader.h>
}

#endif  // ZELVAR_TOOLS_PCSC_DRIVER_IFD_INTERFACE_H
