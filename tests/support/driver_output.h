// The driver's variadic output functions, reached by name in a loaded module.
// Driver code calls them through format-checked templates of the same names;
// tests call the exported C functions themselves.
#pragma once

#include "flashdrv/core/output.h"
#include "vplatform/platform.h"

#define DRV_OUTPUT(driver, name) ((driver).Fn<decltype(output_abi::name)>(#name))
