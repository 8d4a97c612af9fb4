// The two sizes of bionic's <sys/system_properties.h> that
// <cutils/properties.h> builds on.  A host has no bionic, so a build of the
// device side of the platform layer on a host takes this header in its
// place; a device build uses bionic's own and never sees this one.
#pragma once

#define PROP_NAME_MAX 32
#define PROP_VALUE_MAX 92
