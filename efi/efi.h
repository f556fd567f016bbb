// Umbrella header of our own UEFI definitions.
#pragma once

#include "efi_protocols.h"
#include "efi_system.h"
#include "efi_types.h"
