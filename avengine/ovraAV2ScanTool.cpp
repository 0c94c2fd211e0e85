#include "avengine/ovraAV2ScanTool.h"

bool IsFullPhase(TovraAV2ScanState state)
{
    return state == tssScanningBoot || state == tssScanningMemory || state == tssScanningMBR ||
           state == tssScanningFilesFull;
}

bool IsCancelledState(TovraAV2ScanState state)
{
    return state == tssCancelled || state == tssCancelledFull;
}

bool IsFinishedState(TovraAV2ScanState state)
{
    return state == tssCancelled || state == tssComplete || state == tssCancelledFull ||
           state == tssCompleteFull;
}
