// Stand-ins for the flash-descriptor region map, so that the image checks
// link and run before the region map itself is part of the driver. The map
// always reports that no region layout could be had.
#include "flashdrv/smi/vorta.h"

extern "C" {

BOOLEAN MeIgnPresent;
BOOLEAN RegionMapQueryOnly;

INT32 FuncVorta_17h(VOID) { return -1; }
BOOLEAN Vorta_17h(UINT8 **Buffer) { return FALSE; }
INT32 AloneFlashRegionMap(UINT32 RomSize, UINT32 ImageSize) { return -1; }
VOID SetAloneFlashTableForRegionsMap(VOID) {}
VOID ReplanFlashTableForRegions(VOID) {}

}  // extern "C"
